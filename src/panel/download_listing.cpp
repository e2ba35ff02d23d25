// The mirror's model information, read as it is parsed: of a reply that may be tens of MiB,
// only the top-level "error" and each sibling's name and size are kept.
#include <nlohmann/json.hpp>

#include "panel/download_internal.h"

namespace qvk {
namespace {

std::optional<std::uint64_t> unsigned_value(std::int64_t v) {
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// One element of "siblings" while it is read. Each member holds what its last value gave, as in
// a parsed tree, where a member named twice keeps its last value: nullopt when that is missing
// or of another kind.
struct SiblingReading {
    std::optional<std::string> name;  // "rfilename"
    std::optional<std::uint64_t> size;
    bool lfs_is_object = false;  // the last "lfs" is an object
    std::optional<std::uint64_t> lfs_size;

    std::uint64_t listed_size() const {
        if (size) return *size;
        if (lfs_is_object && lfs_size) return *lfs_size;
        return 0;
    }
};

// Containers open while the values that matter are read: inside the top-level object, inside
// its "siblings", inside one sibling, inside that sibling's "lfs".
constexpr int kTopDepth = 1;
constexpr int kSiblingsDepth = 2;
constexpr int kSiblingDepth = 3;
constexpr int kLfsDepth = 4;

class ModelInfoReader : public nlohmann::json_sax<Json> {
public:
    explicit ModelInfoReader(std::size_t max_siblings) : max_siblings_(max_siblings) {}

    ModelInfo info;
    std::optional<std::string> error;  // the top-level "error" when its last value is a string
    bool too_many = false;

    bool null() override { return value(Kind::Other); }
    bool boolean(bool) override { return value(Kind::Other); }
    bool number_integer(number_integer_t v) override { return value(Kind::Other, unsigned_value(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Kind::Other, v); }
    bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
    bool binary(binary_t&) override { return value(Kind::Other); }
    bool string(string_t& text) override { return value(Kind::String, std::nullopt, &text); }
    bool start_object(std::size_t) override { return value(Kind::Object); }
    bool start_array(std::size_t) override { return value(Kind::Array); }

    bool end_object() override {
        if (depth_ == kSiblingDepth && in_sibling_) {
            in_sibling_ = false;
            if (sibling_.name) info.files.push_back({std::move(*sibling_.name), sibling_.listed_size()});
        }
        if (depth_ == kLfsDepth) in_lfs_ = false;
        --depth_;
        return true;
    }

    bool end_array() override {
        if (depth_ == kSiblingsDepth) in_siblings_ = false;
        --depth_;
        return true;
    }

    bool key(string_t& name) override {
        if (at_top_member()) {
            top_key_ = name == "error" ? TopKey::Error : name == "siblings" ? TopKey::Siblings : TopKey::Other;
        } else if (at_sibling_member()) {
            sibling_key_ = name == "rfilename" ? SiblingKey::Name
                           : name == "size"    ? SiblingKey::Size
                           : name == "lfs"     ? SiblingKey::Lfs
                                               : SiblingKey::Other;
        } else if (at_lfs_member()) {
            lfs_key_is_size_ = name == "size";
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { String, Object, Array, Other };
    enum class TopKey { Other, Error, Siblings };
    enum class SiblingKey { Other, Name, Size, Lfs };

    bool at_top_member() const { return depth_ == kTopDepth && info.is_object; }
    bool at_sibling_member() const { return depth_ == kSiblingDepth && in_sibling_; }
    bool at_lfs_member() const { return depth_ == kLfsDepth && in_lfs_; }

    // Any value begins: a scalar, or a container that opens. as_size is set for a
    // non-negative integer, text for a string. false stops the parse.
    bool value(Kind kind, std::optional<std::uint64_t> as_size = std::nullopt, string_t* text = nullptr) {
        // Every value directly inside "siblings" is one sibling.
        if (depth_ == kSiblingsDepth && in_siblings_ && ++siblings_seen_ > max_siblings_) {
            too_many = true;
            return false;
        }
        auto as_text = [&]() -> std::optional<std::string> {
            if (!text) return std::nullopt;
            return std::move(*text);
        };
        if (depth_ == 0) {
            info.is_object = kind == Kind::Object;
        } else if (at_top_member()) {
            if (top_key_ == TopKey::Error) error = as_text();
            else if (top_key_ == TopKey::Siblings) siblings_begin(kind == Kind::Array);
        } else if (depth_ == kSiblingsDepth && in_siblings_) {
            in_sibling_ = kind == Kind::Object;
            sibling_ = SiblingReading{};
        } else if (at_sibling_member()) {
            if (sibling_key_ == SiblingKey::Name) sibling_.name = as_text();
            else if (sibling_key_ == SiblingKey::Size) sibling_.size = as_size;
            else if (sibling_key_ == SiblingKey::Lfs) lfs_begins(kind == Kind::Object);
        } else if (at_lfs_member() && lfs_key_is_size_) {
            sibling_.lfs_size = as_size;
        }
        if (kind == Kind::Object || kind == Kind::Array) ++depth_;
        return depth_ <= kMaxJsonDepth;
    }

    // A later "siblings" replaces what an earlier one gave.
    void siblings_begin(bool array) {
        info.has_siblings = true;
        info.files.clear();
        siblings_seen_ = 0;
        in_siblings_ = array;
    }

    // So does a later "lfs".
    void lfs_begins(bool object) {
        sibling_.lfs_is_object = object;
        sibling_.lfs_size.reset();
        in_lfs_ = object;
    }

    const std::size_t max_siblings_;
    int depth_ = 0;  // containers open
    TopKey top_key_ = TopKey::Other;
    SiblingKey sibling_key_ = SiblingKey::Other;
    bool lfs_key_is_size_ = false;
    bool in_siblings_ = false;
    bool in_sibling_ = false;
    bool in_lfs_ = false;
    std::size_t siblings_seen_ = 0;
    SiblingReading sibling_;
};

}  // namespace

ModelInfo read_model_info(std::string_view text, std::size_t max_siblings) {
    ModelInfoReader reader(max_siblings);
    const bool parsed = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true);
    ModelInfo info = std::move(reader.info);
    if (reader.too_many) info.reading = ModelInfo::Reading::TooManySiblings;
    else if (!parsed) info.reading = ModelInfo::Reading::NotJson;
    else info.error = std::move(reader.error);
    return info;
}

}  // namespace qvk
