#include "platform/download.h"
