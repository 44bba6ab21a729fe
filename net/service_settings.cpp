#include "net/service_settings.h"
