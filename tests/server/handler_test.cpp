#include "server/http.h"
#include "server/http_log.h"
#include "server/service.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { EXPECT_EQ(server::escapeForLog("\n"), "\\x0A"); }
