/*
 * Picks the panel's data directory: kPreferredDataDir when it exists and only trusted accounts can
 * change it, otherwise the working directory. It also reads token.txt from the chosen directory.
 */
#include "panel/data_dir.h"

#include "panel/log.h"
#include "platform/file.h"
#include "platform/folder_trust.h"
#include "platform/path.h"
#include "text/text.h"

namespace qvk {

std::string choose_data_dir(const std::string& preferred) {
    if (platform::is_directory(preferred)) {
        if (platform::only_trusted_can_change(preferred)) return preferred;
        // Another account could have put its own token.txt and users.json there.
        log_line("[panel] 不使用 " + preferred + "：其他用户也能写入\n");
    }
    auto cwd = platform::current_directory();
    // When the working directory cannot be had, "." is returned.
    if (!cwd) return ".";
    return decode_utf8_lossy(*cwd);
}

std::string choose_data_dir() { return choose_data_dir(kPreferredDataDir); }

std::string read_token(const std::string& data_dir) {
    const platform::FileContents file = platform::read_whole_file(platform::join_path(data_dir, "token.txt"));
    // A missing, unreadable or non-UTF-8 token.txt gives "", which authorises nothing.
    if (file.status != platform::FileStatus::Read || !is_valid_utf8(file.bytes)) return "";
    return std::string(trim_unicode_space(file.bytes));
}

}  // namespace qvk
