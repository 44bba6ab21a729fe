#include "updater/update_flow.h"
