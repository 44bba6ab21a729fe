#include "updater/running_encoder.h"
