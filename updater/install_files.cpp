#include "updater/install_files.h"
