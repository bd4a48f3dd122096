#pragma once
// Settings files of the suite's programs: the built-in default TOML text of a program merged
// with the user's file of the same name, plus the older INI pair kept for compatibility.
//
//   const auto doc = ov_core::config::load_config_toml("ov-client", kDefaultConfig);
//   const auto& port = ov_core::config::get_value(doc, "server", "port");
//   if (port.is_integer()) ... else if (port.is_string()) ...
#include <toml.hpp>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov_core::config {

// A map that keeps its keys in insertion order, so a merged document lists the defaults' keys
// in the order of the defaults text and then whatever the user added. toml11 hashes keys with
// its default table type; this is the table type it is given instead. Lookups are linear,
// which is fine for settings tables of a few dozen keys.
template <typename Key, typename T>
class OrderedTable {
  public:
    using key_type = Key;
    using mapped_type = T;
    // Keys are not const: toml11 assigns whole entries when it copies tables.
    using value_type = std::pair<Key, T>;
    using container_type = std::vector<value_type>;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;
    using size_type = typename container_type::size_type;

    OrderedTable() = default;
    OrderedTable(std::initializer_list<value_type> init) {
        for (const auto& kv : init) emplace(kv.first, kv.second);
    }
    template <typename InputIt>
    OrderedTable(InputIt first, InputIt last) {
        for (; first != last; ++first) emplace(first->first, first->second);
    }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    const_iterator cbegin() const noexcept { return items_.cbegin(); }
    const_iterator cend() const noexcept { return items_.cend(); }
    bool empty() const noexcept { return items_.empty(); }
    size_type size() const noexcept { return items_.size(); }
    void clear() noexcept { items_.clear(); }

    iterator find(const Key& key) {
        return std::find_if(begin(), end(), [&](const value_type& kv) { return kv.first == key; });
    }
    const_iterator find(const Key& key) const {
        return std::find_if(begin(), end(), [&](const value_type& kv) { return kv.first == key; });
    }
    size_type count(const Key& key) const { return find(key) == end() ? 0 : 1; }
    bool contains(const Key& key) const { return find(key) != end(); }

    T& at(const Key& key) {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedTable::at: no such key");
        return it->second;
    }
    const T& at(const Key& key) const {
        auto it = find(key);
        if (it == end()) throw std::out_of_range("OrderedTable::at: no such key");
        return it->second;
    }
    T& operator[](const Key& key) { return emplace(key, T{}).first->second; }

    // Like std::map: an existing key keeps its value and position.
    template <typename K, typename... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
        Key k(std::forward<K>(key));
        if (auto it = find(k); it != end()) return {it, false};
        items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(k)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
        return {std::prev(end()), true};
    }
    std::pair<iterator, bool> insert(const value_type& kv) { return emplace(kv.first, kv.second); }
    std::pair<iterator, bool> insert(value_type&& kv) {
        return emplace(std::move(kv.first), std::move(kv.second));
    }
    // Replaces the value of an existing key in place, or appends a new key.
    template <typename V>
    std::pair<iterator, bool> insert_or_assign(const Key& key, V&& value) {
        if (auto it = find(key); it != end()) {
            it->second = std::forward<V>(value);
            return {it, false};
        }
        items_.emplace_back(key, std::forward<V>(value));
        return {std::prev(end()), true};
    }
    iterator erase(const_iterator pos) { return items_.erase(pos); }
    size_type erase(const Key& key) {
        auto it = find(key);
        if (it == end()) return 0;
        items_.erase(it);
        return 1;
    }

    // Order-sensitive: two tables are equal when they hold the same entries in the same order.
    friend bool operator==(const OrderedTable& a, const OrderedTable& b) {
        return a.items_ == b.items_;
    }

  private:
    container_type items_;
};

// A settings document: a TOML table tree whose tables keep their key order. Values keep their
// TOML kind (`port = "5600"` is a string, `port = 5600` an integer).
using Document = toml::basic_value<toml::discard_comments, OrderedTable, std::vector>;
using Table = Document::table_type;

// Failures of this component's own: a missing section or key, an unusable INI file.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A settings text that parses but breaks a precondition (save_config_toml with an empty
// document).
class AssertionError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Parses a TOML text; `source_name` appears in the message of toml::syntax_error.
Document parse_toml(std::string_view text, const std::string& source_name);

// Merges `user` into `defaults`: user keys in user order; keys the defaults lack are appended;
// tables are merged recursively; any other differing value is replaced by the user's, whatever
// its kind (arrays whole, tables by plain values and the reverse).
void merge(Document& defaults, const Document& user);

// Every line of `text` prefixed with "#", empty lines included; no newline added at the end.
std::string comment_out(std::string_view text);

// The settings file of `appname`: settings directory / appname / appname + ".toml". Creates the
// directory.
std::filesystem::path config_file_path(std::string_view appname);

// Reads the user's settings file of `appname` (writing the commented-out defaults on first
// start) and returns the defaults merged with it. Reads the file again on every call. Keys and
// sections that the defaults lack are merged too, and each is named in a warning.
// Throws toml::syntax_error, naming the file and the line, when the file is not valid TOML;
// nothing is written then.
Document load_config_toml(std::string_view appname, std::string_view default_config);

// Replaces the settings file of `appname` with `config`, unchanged, after checking that it
// parses (toml::syntax_error) and is not empty (AssertionError). Writes nothing on failure.
void save_config_toml(std::string_view appname, std::string_view config);

// Lookups. A section is a top-level table; ConfigError when it is missing or not a table.
const Document& get_section(const Document& doc, std::string_view section);
// ConfigError when the section or the key is missing.
const Document& get_value(const Document& doc, std::string_view section, std::string_view key);
// The value under `key` of a table, or nullptr when `table` is no table or lacks the key.
const Document* find_value(const Document& table, std::string_view key);

// The TOML kind of a value, for callers that branch on it; and its name for messages
// ("integer", "float", "string", "boolean", "array", "table", ...).
using Kind = toml::value_t;
inline Kind kind_of(const Document& value) {
    return value.type();
}
std::string kind_name(Kind kind);

// Sections of key/value texts in file order, for the deprecated INI pair.
class IniConfig {
  public:
    using Section = OrderedTable<std::string, std::string>;

    void set(const std::string& section, const std::string& key, const std::string& value);
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    bool has_section(std::string_view section) const;
    const OrderedTable<std::string, Section>& sections() const { return sections_; }

    // Reads "[section]" headers and "key = value" (or "key: value") lines into this object,
    // overriding existing values; "#" and ";" start comment lines. `source_name` is used in
    // error messages. Throws ConfigError on a malformed line.
    void read(std::string_view text, const std::string& source_name);
    // One "[section]" block per section, "key = value" lines, a blank line after each block.
    // Throws ConfigError for names or values that would not read back the same.
    std::string write() const;

    friend bool operator==(const IniConfig&, const IniConfig&) = default;

  private:
    OrderedTable<std::string, Section> sections_;
};

[[deprecated(
    "deprecated as of 0.5.3, current version 0.4.2: Use the load_config_toml function "
    "instead")]] IniConfig
load_config(std::string_view appname, IniConfig default_config);

[[deprecated(
    "deprecated as of 0.5.3, current version 0.4.2: Use the save_config_toml function "
    "instead")]] void
save_config(std::string_view appname, const IniConfig& config);

}  // namespace ov_core::config
