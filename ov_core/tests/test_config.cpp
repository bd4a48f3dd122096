/*
 * Tests the settings loader. Each fixture test points XDG_CONFIG_HOME at a fresh folder, so files
 * land under <home>/orvalis/<app>/ and never touch real settings. The TOML cases check four
 * things: a first load writes the defaults commented out with private permissions; a user file
 * merges into the defaults by key without being rewritten; unknown entries draw one warning each;
 * and bad text fails naming the file and line while the file is left as it was. The deprecated INI
 * pair is checked for its round trip and for what it refuses to read or write.
 */
#include "ov_core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace ov_core::config;

namespace test_config {

// The client's defaults: sections separated by blank lines, no blank line at either end.
constexpr std::string_view kClientDefaults =
    "[server]\n"
    "hostname = \"127.0.0.1\"\n"
    "port = \"5600\"\n"
    "\n"
    "[client]\n"
    "commit_interval = 10\n"
    "\n"
    "[server-testing]\n"
    "hostname = \"127.0.0.1\"\n"
    "port = \"5666\"\n"
    "\n"
    "[client-testing]\n"
    "commit_interval = 5";

// Defaults with arrays and nested tables, for the merge cases.
constexpr std::string_view kRichDefaults =
    "[server]\n"
    "hostname = \"127.0.0.1\"\n"
    "port = \"5600\"\n"
    "\n"
    "[client]\n"
    "commit_interval = 10\n"
    "exclude = [\"a\", \"b\"]\n"
    "retry = { count = 3, delay = 1.5 }\n"
    "\n"
    "[client.limits]\n"
    "max = 100\n"
    "min = 1";

using ov_testing::read_file;

// Creates missing parent folders first, since the app folder does not exist in a fresh home.
// Binary mode writes the text byte for byte, carriage returns and a missing final newline
// included.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Key names in the table's own iteration order, used to check that loading lists the default keys
// first and the user-only keys after them.
std::vector<std::string> keys(const Document& table) {
    std::vector<std::string> out;
    for (const auto& [key, value] : table.as_table()) out.push_back(key);
    return out;
}

// File names of one folder, used to prove that a failed load leaves nothing but the settings file
// beside it.
std::vector<std::string> dir_entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

// Each test gets its own empty settings directory.
class ConfigTest : public ::testing::Test {
  protected:
    // The previous value is saved for TearDown. fresh_dir gives every test an empty folder, so a
    // file written by one test never reaches another.
    void SetUp() override {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        config_home_ = ov_testing::fresh_dir("config");
        setenv("XDG_CONFIG_HOME", config_home_.c_str(), 1);
    }
    void TearDown() override { setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }

    // The path the loader is expected to use, XDG_CONFIG_HOME/orvalis/<app>/<app><ext>, where
    // `ext` selects the TOML or the INI file.
    fs::path file(const std::string& appname, const std::string& ext = ".toml") const {
        return config_home_ / "orvalis" / appname / (appname + ext);
    }

    fs::path config_home_;
    std::string saved_;
};

// comment_out puts "#" before every piece between newlines, including an empty text and the empty
// piece after a trailing newline, so "\n\n" gets three marks.
TEST(ConfigCommentOut, PrefixesEveryPieceBetweenNewlines) {
    const struct {
        std::string_view text, expected;
    } cases[] = {
        {"", "#"},
        {"a = 1", "#a = 1"},
        {"[s]\n\nk = 1", "#[s]\n#\n#k = 1"},
        {"k = 1\n", "#k = 1\n#"},  // a trailing newline leaves an empty last piece
        {"\n\n", "#\n#\n#"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(comment_out(c.text), c.expected) << "text: " << c.text;
    }
}

// On first start no file exists, so the loader returns the parsed defaults and writes them with
// each line commented out. This leaves a template that changes nothing until lines are
// uncommented.
TEST_F(ConfigTest, FirstStartWritesCommentedDefaultsAndReturnsDefaults) {
    const auto path = file("ov-client");
    ASSERT_FALSE(fs::exists(path));

    const Document doc = load_config_toml("ov-client", kClientDefaults);

    EXPECT_EQ(doc, parse_toml(kClientDefaults, "defaults"));
    EXPECT_EQ(read_file(path),
              "#[server]\n"
              "#hostname = \"127.0.0.1\"\n"
              "#port = \"5600\"\n"
              "#\n"
              "#[client]\n"
              "#commit_interval = 10\n"
              "#\n"
              "#[server-testing]\n"
              "#hostname = \"127.0.0.1\"\n"
              "#port = \"5666\"\n"
              "#\n"
              "#[client-testing]\n"
              "#commit_interval = 5");
    // The app folder must be mode 0700, and the file must grant no permission to group or others.
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << "settings file readable by others";

    // The commented file is not rewritten, and every load reads the file again.
    EXPECT_EQ(load_config_toml("ov-client", kClientDefaults), doc);
    // Real content written over the template is read by the very next load, and its 3 replaces the
    // default 10.
    write_text(path, "[client]\ncommit_interval = 3");
    EXPECT_EQ(get_value(load_config_toml("ov-client", kClientDefaults), "client", "commit_interval")
                  .as_integer(),
              3);
}

// The cases pin down the merge rules. A user value replaces the default of the same name whatever
// its kind, even 10.0 for 10. Tables, inline ones included, merge key by key. Arrays and plain
// values replace the default whole. Names the defaults lack are kept after the default ones, in
// the user's order, and names are case-sensitive.
TEST_F(ConfigTest, UserFileMergesIntoDefaults) {
    const struct {
        const char* name;
        std::string_view user;
        std::string_view expected;
    } cases[] = {
        {"comments only", "# [server]\n\n#port = 1\n", kRichDefaults},
        {"empty file", "", kRichDefaults},
        {"one key changed", "[server]\nport = \"8080\"",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"8080\"\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"user order does not reorder defaults", "[client]\nexclude = []\ncommit_interval = 1",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 1\nexclude = []\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"extra key after default keys", "[server]\nextra = true\nport = \"1\"",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"1\"\nextra = true\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"extra sections after default sections, in user order",
         "[zeta]\nb = 1\na = 2\n[alpha]\nx = 1\n[server]\nhostname = \"h\"",
         "[server]\nhostname = \"h\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1\n"
         "[zeta]\nb = 1\na = 2\n[alpha]\nx = 1"},
        {"integer replaces string", "[server]\nport = 5600",
         "[server]\nhostname = \"127.0.0.1\"\nport = 5600\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"float equal in value still replaces integer", "[client]\ncommit_interval = 10.0",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 10.0\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"plain value replaces a section", "server = 5",
         "server = 5\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"table replaces a plain value", "[client.commit_interval]\nseconds = 4",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = { seconds = 4 }\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"array replaced whole", "[client]\nexclude = [\"c\"]",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 10\nexclude = [\"c\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1"},
        {"nested tables merged recursively",
         "[client.limits]\nextra = 7\nmin = 2\n[client]\nretry = { delay = 2.0 }",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 2.0 }\n[client.limits]\nmax = 100\nmin = 2\nextra = 7"},
        {"names are case-sensitive", "[Server]\nhostname = \"h\"",
         "[server]\nhostname = \"127.0.0.1\"\nport = \"5600\"\n"
         "[client]\ncommit_interval = 10\nexclude = [\"a\", \"b\"]\n"
         "retry = { count = 3, delay = 1.5 }\n[client.limits]\nmax = 100\nmin = 1\n"
         "[Server]\nhostname = \"h\""},
    };
    // The same path is rewritten for each case, so each load sees only that case's text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("ov-test");
        write_text(path, c.user);

        const Document doc = load_config_toml("ov-test", kRichDefaults);

        const Document expected = parse_toml(c.expected, "expected");
        EXPECT_EQ(doc, expected) << "got:\n" << doc << "\nexpected:\n" << expected;
        // The file's bytes are compared after the load to confirm that the loader only reads an
        // existing user file.
        EXPECT_EQ(read_file(path), c.user) << "the user's file must not be rewritten";
    }
}

// Each entry the defaults lack gets one warning prefixed with the file path. An unknown section is
// warned about once, with its keys listed in parentheses, and an entry inside a table, inline or
// not, is named with its dotted table path.
TEST_F(ConfigTest, EntriesTheDefaultsLackAreNamedInOneWarningEach) {
    const struct {
        const char* name;
        std::string_view user;
        std::vector<std::string> warnings;  // after "<file>: "
    } cases[] = {
        {"known keys only, other kinds too", "[server]\nport = 1\n[client]\nretry = 3", {}},
        {"misspelt key",
         "[server]\nprot = 5795\nport = \"1\"",
         {"unknown setting 'prot' in [server] is ignored"}},
        {"misspelt section, with its keys",
         "[sever]\nport = 5795\nhostname = \"h\"",
         {"unknown section [sever] (port, hostname) is ignored"}},
        {"empty unknown section", "[Server]", {"unknown section [Server] is ignored"}},
        {"key outside any section",
         "port = 5795",
         {"unknown setting 'port' outside any section is ignored"}},
        {"in nested tables and inline tables",
         "[client.limits]\nmax = 1\nmaxx = 2\n[client]\nretry = { count = 1, delays = 2 }\n"
         "[client.other]\nx = 1",
         {"unknown setting 'maxx' in [client.limits] is ignored",
          "unknown setting 'delays' in [client.retry] is ignored",
          "unknown setting 'other' in [client] is ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("ov-test");
        write_text(path, c.user);
        // The capture starts right before the load, so it holds only that load's messages.
        ov_testing::LogCapture log;
        const Document doc = load_config_toml("ov-test", kRichDefaults);
        std::vector<std::string> expected;
        for (const auto& w : c.warnings) expected.push_back(path.string() + ": " + w);
        EXPECT_EQ(log.take_messages(ov_core::log::Level::WARNING), expected);
        // Still merged as before: what the user wrote stays in the document.
        Document merged = parse_toml(kRichDefaults, "defaults");
        merge(merged, parse_toml(c.user, "user"));
        EXPECT_EQ(doc, merged);
    }
    // The defaults written on first start are no user entries.
    fs::remove(file("ov-test"));
    ov_testing::LogCapture log;
    load_config_toml("ov-test", kRichDefaults);
    load_config_toml("ov-test", kRichDefaults);
    EXPECT_EQ(log.take_messages(ov_core::log::Level::DEBUG), std::vector<std::string>{});
}

// Kinds survive as the TOML text gives them: 5600 integer, "5666" string, 0.5 floating, true
// boolean. A section's keys come out with the defaults first and then the user-only keys.
TEST_F(ConfigTest, ValuesKeepTheirKindThroughTheAccessors) {
    write_text(file("ov-test"), "[server]\nport = 5600\n[client]\nretry = 0.5\nflag = true");
    const Document doc = load_config_toml("ov-test", kClientDefaults);

    EXPECT_EQ(kind_of(get_value(doc, "server", "port")), Kind::integer);
    EXPECT_EQ(get_value(doc, "server", "port").as_integer(), 5600);
    EXPECT_EQ(kind_of(get_value(doc, "server", "hostname")), Kind::string);
    EXPECT_EQ(get_value(doc, "server-testing", "port").as_string().str, "5666");
    EXPECT_EQ(kind_of(get_value(doc, "client", "retry")), Kind::floating);
    EXPECT_EQ(kind_of(get_value(doc, "client", "flag")), Kind::boolean);
    EXPECT_EQ(keys(get_section(doc, "client")),
              (std::vector<std::string>{"commit_interval", "retry", "flag"}));

    // find_value returns null for a missing key and for a value that is no table, while
    // get_section and get_value throw ConfigError. Names are matched case-sensitively.
    EXPECT_EQ(find_value(get_section(doc, "server"), "nope"), nullptr);
    EXPECT_EQ(find_value(get_value(doc, "server", "port"), "x"), nullptr);  // not a table
    EXPECT_THROW(get_section(doc, "Server"), ConfigError);
    EXPECT_THROW(get_value(doc, "server", "Port"), ConfigError);

    // A plain value in place of a section makes both accessors throw rather than read through it.
    write_text(file("ov-test"), "server = 5");
    const Document flat = load_config_toml("ov-test", kClientDefaults);
    EXPECT_THROW(get_section(flat, "server"), ConfigError);
    EXPECT_THROW(get_value(flat, "server", "port"), ConfigError);
}

// Each case must throw toml::syntax_error whose text names the file and shows the failing line as
// " N | ". The file must keep its exact bytes, and no other file may appear beside it. The cases
// cover a missing value, an unterminated string, a duplicate key and bytes that are not UTF-8.
TEST_F(ConfigTest, InvalidUserFileFailsNamingFileAndLineAndIsLeftAlone) {
    const struct {
        std::string_view text;
        std::size_t line;
    } cases[] = {
        {"[server]\nhostname = \"h\"\nport = \n", 3},
        {"[server]\nhostname = \"unterminated\n", 2},
        {"[client]\ncommit_interval = 1\ncommit_interval = 2", 3},
        // Not UTF-8, in a comment and in a multi-line literal string (where the TOML library
        // itself would read past its buffer).
        {"[server]\nport = 5600\n# caf\xe9\n", 3},
        {"[server]\nhostname = '''\n\n\xa2\x8c'''\n", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto path = file("ov-test");
        write_text(path, c.text);
        try {
            load_config_toml("ov-test", kClientDefaults);
            ADD_FAILURE() << "load succeeded";
        } catch (const toml::syntax_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(path.string()), std::string::npos) << what;
            EXPECT_EQ(e.location().line(), c.line);
            EXPECT_NE(what.find(" " + std::to_string(c.line) + " | "), std::string::npos) << what;
        }
        EXPECT_EQ(read_file(path), c.text);
        EXPECT_EQ(dir_entries(path.parent_path()), std::vector<std::string>{"ov-test.toml"});
    }
}

// Defaults that do not parse must fail before the first-start write, so no file is left behind.
TEST_F(ConfigTest, InvalidDefaultsFailBeforeAnythingIsWritten) {
    EXPECT_THROW(load_config_toml("ov-test", "[server]\nport = "), toml::syntax_error);
    EXPECT_FALSE(fs::exists(file("ov-test")));
}

// save_config_toml stores the text verbatim, comments and spacing included, and the next load
// reads the saved value.
TEST_F(ConfigTest, SaveConfigTomlWritesTextUnchanged) {
    const std::string text = "# mine\n[server]\nport   =   5601   # comment kept\n\n";
    write_text(file("ov-test"), "old content");

    save_config_toml("ov-test", text);

    EXPECT_EQ(read_file(file("ov-test")), text);
    EXPECT_EQ(
        get_value(load_config_toml("ov-test", kClientDefaults), "server", "port").as_integer(),
        5601);
}

// A text with no entries is refused with AssertionError, and a broken one with toml::syntax_error.
// In both cases an existing file keeps its old content.
TEST_F(ConfigTest, SaveConfigTomlRejectsInvalidOrEmptyTextAndKeepsTheFile) {
    const std::string previous = "[server]\nport = 1";
    const auto path = file("ov-test");

    const struct {
        const char* name;
        std::string_view text;
        bool syntax;  // toml::syntax_error, else AssertionError
    } cases[] = {
        {"comments only", "# [server]\n#port = 2\n", false},
        {"blank lines only", "\n\n  \n", false},
        {"empty", "", false},
        {"invalid", "[server]\nport = \n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(path, previous);
        if (c.syntax) {
            EXPECT_THROW(save_config_toml("ov-test", c.text), toml::syntax_error);
        } else {
            EXPECT_THROW(save_config_toml("ov-test", c.text), AssertionError);
        }
        EXPECT_EQ(read_file(path), previous);

        // With the file gone, a failed save must not create it.
        fs::remove(path);
        EXPECT_ANY_THROW(save_config_toml("ov-test", c.text));
        EXPECT_FALSE(fs::exists(path)) << "a failed save created the file";
    }
}

// The INI pair is deprecated; its tests call it on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

IniConfig client_ini_defaults() {
    // Three settings in two sections, in the order the written INI file is expected to list them.
    IniConfig ini;
    ini.set("server", "hostname", "127.0.0.1");
    ini.set("server", "port", "5600");
    ini.set("client", "commit_interval", "10");
    return ini;
}

// Without a file, load_config writes the defaults in INI form: "key = value" lines, with a blank
// line after each section.
TEST_F(ConfigTest, IniLoadWithoutFileSavesDefaults) {
    const IniConfig loaded = load_config("ov-test", client_ini_defaults());

    EXPECT_EQ(loaded, client_ini_defaults());
    EXPECT_EQ(read_file(file("ov-test", ".ini")),
              "[server]\nhostname = 127.0.0.1\nport = 5600\n\n"
              "[client]\ncommit_interval = 10\n\n");
}

// The INI reader accepts "#" and ";" comments, ":" as well as "=", padding around keys and values,
// CRLF endings and an empty value. After loading, the merged settings are written back in
// normalised form.
TEST_F(ConfigTest, IniLoadOverridesDefaultsFromTheSettingsFile) {
    write_text(file("ov-test"),
               "# comment\n; other comment\n[client]\ncommit_interval: 3\n\n"
               "[extra]\n  key =  spaced value  \r\nempty =\n");

    const IniConfig loaded = load_config("ov-test", client_ini_defaults());

    EXPECT_EQ(loaded.get("server", "port"), "5600");
    EXPECT_EQ(loaded.get("client", "commit_interval"), "3");
    EXPECT_EQ(loaded.get("extra", "key"), "spaced value");
    EXPECT_EQ(loaded.get("extra", "empty"), "");
    // A missing key yields nullopt, which differs from the empty string that "empty =" gives.
    EXPECT_EQ(loaded.get("extra", "missing"), std::nullopt);
    EXPECT_EQ(read_file(file("ov-test", ".ini")),
              "[server]\nhostname = 127.0.0.1\nport = 5600\n\n"
              "[client]\ncommit_interval = 3\n\n"
              "[extra]\nkey = spaced value\nempty = \n\n");
}

// Saving and then reading the file into a fresh IniConfig must give an equal object.
TEST_F(ConfigTest, IniSaveReadsBackTheSame) {
    IniConfig ini = client_ini_defaults();
    ini.set("paths", "url", "http://h:1/x?a=b");  // delimiters inside a value are fine
    save_config("ov-test", ini);

    IniConfig back;
    back.read(read_file(file("ov-test", ".ini")), "ini");
    EXPECT_EQ(back, ini);
}

// read throws ConfigError prefixed "<name>:<line>:" for a key outside any section, a line without
// a delimiter, an empty key, and an unclosed or empty section header. write refuses values with
// newlines, keys with delimiters, comment marks or leading spaces, padded values and an empty
// section name.
TEST(ConfigIni, RejectsWhatItCannotRepresent) {
    const struct {
        std::string_view text;
        std::string where;
    } bad_reads[] = {
        {"key = 1", "f.ini:1:"},  {"[s]\njust words", "f.ini:2:"},
        {"[s]\n= 1", "f.ini:2:"}, {"[s]\n[unclosed", "f.ini:2:"},
        {"[]", "f.ini:1:"},
    };
    for (const auto& c : bad_reads) {
        IniConfig ini;
        try {
            ini.read(c.text, "f.ini");
            ADD_FAILURE() << "read accepted: " << c.text;
        } catch (const ConfigError& e) {
            // rfind starting at position 0 tests whether the message starts with the expected
            // location.
            EXPECT_EQ(std::string(e.what()).rfind(c.where, 0), 0u) << e.what();
        }
    }

    const struct {
        std::string section, key, value;
    } bad_writes[] = {
        {"s", "k", "two\nlines"}, {"s", "k=x", "v"},     {"s", "#k", "v"},
        {"s", " k", "v"},         {"s", "k", " padded"}, {"", "k", "v"},
    };
    for (const auto& c : bad_writes) {
        IniConfig ini;
        ini.set(c.section, c.key, c.value);
        EXPECT_THROW(ini.write(), ConfigError) << c.section << "/" << c.key << "/" << c.value;
    }
}

#pragma GCC diagnostic pop

}  // namespace test_config
