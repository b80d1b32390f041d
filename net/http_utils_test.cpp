#include "net/http_utils.h"

#include <gtest/gtest.h>

namespace olvarn {
TEST(HTTPRequest, Placeholder) { SUCCEED(); }
}
