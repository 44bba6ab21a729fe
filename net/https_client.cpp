#include "net/https_client.h"
