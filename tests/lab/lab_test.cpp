// Discovery against hosts in network namespaces the test makes itself.
#include <gtest/gtest.h>

TEST(Lab, Placeholder) {
  GTEST_SKIP() << "lab not built yet";
}
