#include "updater/updater_mode.h"
