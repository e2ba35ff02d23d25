// Placeholder until the download module lands: no engine, no job.
#include "panel/download.h"

#include <thread>

namespace qvk {

bool engine_available(const std::string& name) { return platform::find_program(name); }

Json download_engines() {
    return {{"aria2c", false}, {"curl", false}, {"note", "没有可用下载引擎"}, {"recommended", "none"}};
}

DownloadOutcome start_download(const Shared<DownloadState>&, const std::string&, const std::string&) {
    return {false, "找不到 aria2c 或 curl，请先安装（例如 apt install aria2 curl）并确认 PATH"};
}

DownloadOutcome start_repo_download(const Shared<DownloadState>&, const std::string&,
                                    const std::vector<SelectedFile>&, const std::string&) {
    return {false, "没有选中任何文件"};
}

DownloadOutcome cancel_download(const Shared<DownloadState>&) { return {true, "已取消"}; }

void refresh_download(const Shared<DownloadState>&) {}

Json download_status(const Shared<DownloadState>&) { return {{"active", false}}; }

void download_watch_loop(Shared<DownloadState>) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(2));
}

Json list_repo_files(const std::string&) { return {{"error", "连不上 hf-mirror（检查网络）"}, {"ok", false}}; }

}  // namespace qvk
