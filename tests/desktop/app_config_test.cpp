/*
 * Checks the generated desktop app context and the pieces it is built from. The context must have
 * one window starting on the panel's first port, an opaque 32 by 32 icon of one colour and a
 * single injected interface script. The placeholder page must be embedded unchanged, PNG decoding
 * must reject bad bytes, and only absolute URLs may parse. One test runs the interface script
 * under node to see a command call rejected with its exact message.
 */
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app_config.h"
#include "desktop_assets.h"
#include "panel_start.h"
#include "platform/process.h"
#include "platform/window.h"
#include "support/temp_dir.h"

namespace qvk::desktop {
namespace {

// The four RGBA bytes every icon pixel repeats; byte i of the icon is compared with entry i % 4,
// so byte 5 is checked against entry 1.
constexpr std::uint8_t kIconRgba[4] = {0x10, 0x40, 0x90, 0xFF};

// The title and the sizes as the window shows them are DesktopWindow's (window_test.cpp); the
// name, description, version and identifier as the system shows them, the installed desktop
// entry's (install_check.cmake).
TEST(AppContext, HasOneWindowThatStartsOnThePanelsFirstPort) {
    const auto context = generated_app_context();
    ASSERT_EQ(context.windows.size(), 1u);
    EXPECT_EQ(context.windows.front().start_url, panel_url(kFirstPort));
}

TEST(DesktopAssets, PlaceholderPageIsEmbeddedByteForByte) {
    EXPECT_EQ(std::string(assets::placeholder_html), test::read_file(QVK_PLACEHOLDER_PAGE));
}

TEST(AppContext, IconIsAnOpaque32By32SquareOfOneColour) {
    const auto context = generated_app_context();
    ASSERT_TRUE(context.default_icon);
    const auto& icon = *context.default_icon;
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    // 32 by 32 pixels at four bytes each is 4096 bytes; the length is asserted first so a wrong
    // size fails once instead of at every byte.
    ASSERT_EQ(icon.pixels.size(), 32u * 32u * 4u);
    for (std::size_t i = 0; i < icon.pixels.size(); ++i) {
        ASSERT_EQ(icon.pixels[i], kIconRgba[i % 4]) << "byte " << i;
    }
}

TEST(AppContext, InjectsTheInterfaceThatRefusesEveryCommand) {
    const auto context = generated_app_context();
    ASSERT_EQ(context.global_scripts.size(), 1u);
    EXPECT_EQ(context.global_scripts.front(), platform::global_interface_script());
}

// The script's behaviour in a plain JavaScript engine, with the global object as window.
TEST(GlobalInterfaceScript, EveryCommandCallIsRefused) {
    // The two callbacks print different lines, so the output tells a granted call from a refused
    // one and carries the refusal message.
    const std::string program = "globalThis.window = globalThis;\n" + std::string(platform::global_interface_script()) +
                                "window.__QVK__.invoke('plugin:window|close', {}).then("
                                "() => console.log('granted'), (e) => console.log('refused: ' + e.message));";
    // The call has a 30-second limit and captures stderr, which is printed when the output does
    // not match.
    auto node = platform::run_to_end("node", {"-e", program}, std::chrono::seconds(30), true);
    ASSERT_TRUE(node.started) << node.start_error;
    EXPECT_EQ(node.out, "refused: command plugin:window|close not allowed: no capability grants it\n") << node.err;
}

TEST(DecodePngIcon, BytesThatAreNotAPngGiveNoIcon) {
    EXPECT_FALSE(platform::decode_png_icon(""));
    // A valid PNG signature followed by junk must also give no icon, so decoding cannot stop at
    // the signature.
    EXPECT_FALSE(platform::decode_png_icon("\x89PNG\r\n\x1a\n truncated"));
}

TEST(Url, ParsesAbsoluteUrlsAndRefusesOthers) {
    auto panel = platform::Url::parse("http://127.0.0.1:18794/");
    ASSERT_TRUE(std::holds_alternative<platform::Url>(panel));
    EXPECT_EQ(std::get<platform::Url>(panel).text(), "http://127.0.0.1:18794/");
    // An empty string, a relative path, a host and port with a trailing word and an unclosed IPv6
    // bracket must each come back as an error string instead of a Url.
    for (const char* bad : {"", "/index.html", "127.0.0.1:18793/ x", "http://[::1/"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(platform::Url::parse(bad))) << bad;
    }
}

}  // namespace
}  // namespace qvk::desktop
