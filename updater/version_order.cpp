#include "updater/version_order.h"
