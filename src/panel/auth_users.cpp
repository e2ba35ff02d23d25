// users.json: the two account forms, and the first-run administrator.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "panel/auth.h"
#include "panel/log.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/random.h"
#include "text/text.h"

namespace qvk {
namespace {

constexpr std::size_t kPasswordRandomBytes = 6;  // 12 hex characters
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kNoteFileName = "初始口令.txt";
constexpr std::string_view kParseFailureLine = "[auth] users.json 解析失败\n";
// Only the panel's own account can open it; the download guard keeps it off every target.
constexpr std::string_view kLockFileName = ".qvk-first-start.lock";
constexpr auto kLockWait = std::chrono::seconds(10);

constexpr std::array<std::string_view, 2> kUserForm{"name", "pass_hash"};
constexpr std::array<std::string_view, 3> kNewUserForm{"username", "salt", "hash"};

// One element of the top-level array, as read: an object's members or an array's values.
// A value that is not a JSON string is kept as nullopt.
struct RawElement {
    bool is_object = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> members;  // names empty for arrays
};

// Reads the text as an array of objects and arrays, without looking at member names yet.
// Stops at the first thing that fails both forms alike: a top-level value that is not an
// array, a scalar element, a member named twice, or anything that is not one JSON value.
class ElementReader : public nlohmann::json_sax<Json> {
public:
    std::vector<RawElement> elements;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool string(string_t& value) override {
        if (depth_ == kElementDepth) {
            value_slot();
            elements.back().members.back().second = std::move(value);
        }
        return depth_ >= kElementDepth;
    }

    bool start_object(std::size_t) override { return open(/*object=*/true); }
    bool start_array(std::size_t) override { return open(/*object=*/false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        if (depth_ != kElementDepth) return true;
        auto& members = elements.back().members;
        for (const auto& member : members)
            if (member.first == name) return false;
        members.emplace_back(std::move(name), std::nullopt);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    static constexpr int kElementDepth = 2;  // inside one element of the top-level array

    // A value inside an element opens a slot; an object's slot was opened by its key.
    void value_slot() {
        auto& element = elements.back();
        if (!element.is_object) element.members.emplace_back(std::string(), std::nullopt);
    }

    bool scalar() {
        if (depth_ == kElementDepth) value_slot();
        return depth_ >= kElementDepth;
    }

    bool open(bool object) {
        if (depth_ == 0 && object) return false;
        if (depth_ == 1) elements.push_back(RawElement{object, {}});
        if (depth_ == kElementDepth) value_slot();
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;
};

std::optional<std::vector<RawElement>> read_elements(std::string_view text) {
    // The JSON reader would skip a byte-order mark by itself; the file must not have one.
    if (text.starts_with(kUtf8Bom)) return std::nullopt;
    ElementReader reader;
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true))
        return std::nullopt;
    return std::move(reader.elements);
}

// The element's values for the form's members, in the form's order.
std::optional<std::vector<std::string>> form_values(const RawElement& element, std::span<const std::string_view> form) {
    std::vector<std::string> values;
    if (element.is_object) {
        for (auto name : form) {
            auto it = std::find_if(element.members.begin(), element.members.end(),
                                   [&](const auto& member) { return member.first == name; });
            if (it == element.members.end() || !it->second) return std::nullopt;
            values.push_back(*it->second);
        }
        return values;
    }
    if (element.members.size() != form.size()) return std::nullopt;
    for (const auto& member : element.members) {
        if (!member.second) return std::nullopt;
        values.push_back(*member.second);
    }
    return values;
}

std::optional<std::vector<std::vector<std::string>>> read_form(const std::vector<RawElement>& elements,
                                                               std::span<const std::string_view> form) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& element : elements) {
        auto values = form_values(element, form);
        if (!values) return std::nullopt;
        rows.push_back(std::move(*values));
    }
    return rows;
}

std::string initial_password_note(const std::string& password) {
    return "Quorvane · 管理员初始口令\n\n用户名：admin\n口令：" + password + "\n\n首次登录后请自行修改。\n此文件可删除。\n";
}

// What the first run leaves: the accounts, or the users.json that another start made meanwhile.
using FirstRun = std::variant<std::vector<User>, platform::FileContents>;
using FirstStartLock = std::variant<platform::FolderLock, platform::FolderBusy, std::string>;

// The note goes first: a users.json whose password nobody can learn would stand for good.
FirstRun create_first_administrator(const std::string& path, FirstStartLock& lock) {
    const std::string password = hex_encode(platform::secure_random_bytes(kPasswordRandomBytes));
    User admin{"admin", hex_digest(password)};

    const std::string note = platform::path_beside(path, kNoteFileName);
    const std::string note_text = initial_password_note(password);
    auto error = platform::replace_file(note, note_text, platform::FileMode::OwnerOnly);
    // On a disk with room for one more file the lock's own file must not keep the note out.
    if (error && std::holds_alternative<platform::FolderLock>(lock)) {
        lock.emplace<std::string>();
        error = platform::replace_file(note, note_text, platform::FileMode::OwnerOnly);
    }
    if (error) {
        log_line("[auth] 无法写入初始口令文件 " + decode_utf8_lossy(note) + "：" + *error +
                 "，未创建管理员账号，下次启动时再试\n");
        return std::vector<User>{};
    }

    Json account = Json::object();
    account["name"] = admin.name;
    account["pass_hash"] = admin.pass_hash;
    const std::string accounts = dump_json(Json::array({account}));
    platform::NewFileOutcome created = platform::create_new_file(path, accounts, platform::FileMode::OwnerOnly);
    if (created.result == platform::NewFile::Exists) {
        platform::FileContents there = platform::read_whole_file(path);
        if (there.status != platform::FileStatus::Missing) return there;
        // Only a dangling link stands there: it goes, as it always did.
        created.error = platform::replace_file(path, accounts, platform::FileMode::OwnerOnly).value_or("");
        created.result = created.error.empty() ? platform::NewFile::Created : platform::NewFile::Failed;
    }
    if (created.result == platform::NewFile::Failed)
        log_line("[auth] 无法写入 " + decode_utf8_lossy(path) + "：" + created.error + "，管理员账号只在本次运行有效\n");
    log_line("[auth] 已创建管理员账号，初始口令见 " + decode_utf8_lossy(note) + "\n");
    return std::vector<User>{std::move(admin)};
}

// The data directory as the log names it: without the separator that folder_of leaves at its end.
std::string folder_text(const std::string& folder) {
    if (folder.empty()) return ".";
    if (folder.size() == 1 || folder[folder.size() - 2] == ':') return folder;
    return folder.substr(0, folder.size() - 1);
}

// Starts on one data directory take turns here, so that one administrator and its note come out.
FirstRun first_run(const std::string& path) {
    const std::string folder(platform::folder_of(path));
    FirstStartLock lock = platform::lock_folder(folder.empty() ? "." : folder, kLockFileName, kLockWait);
    if (std::holds_alternative<platform::FolderBusy>(lock)) {
        log_line("[auth] 数据目录 " + decode_utf8_lossy(folder_text(folder)) +
                 " 正被别的进程占用，未创建管理员账号，下次启动时再试\n");
        return std::vector<User>{};
    }
    // A lock file that cannot be made does not stop the start: where the folder takes no file,
    // the note's failure tells why.
    platform::FileContents again = platform::read_whole_file(path);
    if (again.status != platform::FileStatus::Missing) return again;
    platform::remove_leftover_temp_files(path);
    platform::remove_leftover_temp_files(platform::path_beside(path, kNoteFileName));
    return create_first_administrator(path, lock);
}

}  // namespace

std::optional<std::vector<User>> read_users_json(std::string_view text) {
    auto elements = read_elements(text);
    if (!elements) return std::nullopt;

    auto users = read_form(*elements, kUserForm);
    if (users && !users->empty()) {
        std::vector<User> out;
        for (auto& row : *users) out.push_back(User{std::move(row[0]), std::move(row[1])});
        return out;
    }
    auto new_users = read_form(*elements, kNewUserForm);
    if (!new_users) return std::nullopt;
    std::vector<User> out;
    for (auto& row : *new_users) {
        NewUser entry{std::move(row[0]), std::move(row[1]), std::move(row[2])};
        out.push_back(User{std::move(entry.username), entry.salt + ":" + entry.hash});
    }
    return out;
}

std::vector<User> load_users(const std::string& path) {
    platform::FileContents file = platform::read_whole_file(path);
    if (file.status == platform::FileStatus::Missing) {
        FirstRun made = first_run(path);
        if (auto* users = std::get_if<std::vector<User>>(&made)) return std::move(*users);
        file = std::move(std::get<platform::FileContents>(made));
    }
    // A file that cannot be read, or one in another encoding, is the owner's data: reported
    // like a parse failure, never replaced.
    auto users = file.status == platform::FileStatus::Read && is_valid_utf8(file.bytes) ? read_users_json(file.bytes)
                                                                                         : std::nullopt;
    if (!users) {
        log_line(kParseFailureLine);
        return {};
    }
    return std::move(*users);
}

}  // namespace qvk
