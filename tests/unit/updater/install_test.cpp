#include "updater/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace veydra::updater {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterInstall, FailsWithoutTouchingAnythingWhenTheProgramIsMissing) {
    const test::TempDir dir;
    const auto installed = install(dir.path() / "absent", "package");
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().starts_with("cannot install the update over "))
        << installed.error();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace veydra::updater
