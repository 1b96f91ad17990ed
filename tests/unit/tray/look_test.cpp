// The tray's look for each state, its menu, and its built-in icons.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "tray.hpp"
#include "tray_cases.hpp"

namespace veydra::tray {
namespace {

using test::expected_menu;
using test::locales;
using test::look_cases;
using test::removed_line;
using test::with_damaged;

TEST(TrayLook, EachStateHasItsDiscAndExactTooltipInEachLanguage) {
    for (const auto locale : locales) {
        for (const auto& c : look_cases) {
            SCOPED_TRACE(c.tooltip.in(locale));
            // The outer parentheses are needed: the preprocessor does not group by braces, and the
            // comma between the initialisers would split the macro's arguments.
            EXPECT_EQ(look_for(c.state, locale),
                      (Look{.icon = c.icon, .tooltip = c.tooltip.in(locale)}));
        }
    }
    // The look before any state is known has no language: its tooltip is the product name alone.
    EXPECT_EQ(initial_look, (Look{.icon = "tray-grey.png", .tooltip = "Veydra Desktop"}));
}

// The extra line is in the language asked for, even under the initial look, whose first line is
// not translated. With false, the tooltip is the look's own, unchanged.
TEST(TrayLook, TooltipHasASecondLineWhileTheKillSwitchIsRemoved) {
    for (const auto locale : locales) {
        SCOPED_TRACE(texts::code_of(locale));
        const Look paused = look_for(TrayState::paused, locale);
        EXPECT_EQ(tooltip_text(paused, locale, false), paused.tooltip);
        EXPECT_EQ(tooltip_text(paused, locale, true),
                  std::string(paused.tooltip) + "\n" + std::string(removed_line.in(locale)));
        EXPECT_EQ(tooltip_text(initial_look, locale, true),
                  "Veydra Desktop\n" + std::string(removed_line.in(locale)));
    }
}

// Position counts as well as content: each item is compared with the one at the same index. A
// separator has an empty id.
TEST(TrayMenu, ItemsInOrderWithLabelsInEachLanguage) {
    for (std::size_t i = 0; i < expected_menu.size(); ++i) {
        EXPECT_EQ(menu[i].id, expected_menu[i].id) << i;
        EXPECT_EQ(menu[i].label, expected_menu[i].label) << i;
    }
}

// The pixel at (x, y) as RGBA bytes.
std::array<std::uint8_t, 4> pixel(GdkPixbuf* image, int x, int y) {
    // Rows are found by the rowstride, as a pixbuf may pad them. The factor 4 holds for 8-bit RGBA
    // only, so expect_32_rgba comes first. With a stride of 128, pixel (16, 16) is at byte 16 *
    // 128 + 16 * 4 = 2112.
    const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

void expect_32_rgba(GdkPixbuf* image) {
    EXPECT_EQ(gdk_pixbuf_get_width(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_n_channels(image), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(image), 8);
}

TEST(TrayIcons, DiscsDecodeAsOpaqueDiscsOfTheirColour) {
    for (const auto& c : look_cases) {
        SCOPED_TRACE(c.icon);
        const auto image = decode_icon(icon_files(), c.icon);
        ASSERT_TRUE(image) << image.error();
        expect_32_rgba(image->get());
        const std::array<std::uint8_t, 4> opaque{c.colour.r, c.colour.g, c.colour.b, 255};
        EXPECT_EQ(pixel(image->get(), 16, 16), opaque);
        // The middle of the left edge may be slightly smoothed, so nearly opaque is enough. The
        // corners lie clearly outside: for a radius of 16, the centre of pixel (0, 0) is about
        // 21.9 from the middle.
        EXPECT_GT(pixel(image->get(), 0, 16)[3], 240);  // the disc fills the square
        EXPECT_EQ(pixel(image->get(), 0, 0)[3], 0);     // outside it, transparent
        EXPECT_EQ(pixel(image->get(), 31, 31)[3], 0);
    }
}

TEST(TrayIcons, AppIconDecodes) {
    const auto image = app_icon();
    ASSERT_TRUE(image) << image.error();
    expect_32_rgba(image->get());
}

// Both failures come back as an error holding the file's name, not as an empty image, so a message
// can tell which icon is at fault.
TEST(TrayIcons, UnknownOrDamagedIconFailsWithItsName) {
    const auto missing = decode_icon(icon_files(), "tray-blue.png");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("tray-blue.png"), std::string::npos) << missing.error();

    const auto damaged = decode_icon(with_damaged("tray-green.png"), "tray-green.png");
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().find("tray-green.png"), std::string::npos) << damaged.error();
}

// The grey disc is the one the tray starts with, so creation cannot go on without it. The
// threadsafe style runs the test binary anew for the child instead of only forking, which matters
// when libraries may have started threads.
TEST(TrayDeathTest, DamagedGreyDiscStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto icons = with_damaged("tray-grey.png");
    // Passes only if the child dies and its error output matches the text. The cast drops a result
    // that is not wanted here.
    EXPECT_DEATH((void)Tray::create([](std::string_view) {}, texts::Locale::fr, icons),
                 "Failed to load gray tray icon");
}

}  // namespace
}  // namespace veydra::tray
