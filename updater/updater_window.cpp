#include "updater/updater_window.h"
