#include "tests/support/https_test_server.h"
