// zr4-dido-mqtt's configuration: the defaults a sound file gets, and the
// line and message of each kind of fault.
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge_config.h"
#include "test_files.h"

namespace {

using zr4::mqtt::Bridge_Config;
using zr4::mqtt::Config_Error;

// Parses text as a whole config file through an in-memory stream, so most tests need no file on
// disk. host is the host name Parse_Config derives the default board from. The default "cabinet7"
// is itself a valid board, so cases that give no board still parse. The result is empty on
// success, or otherwise the first error with its line.
std::optional<Config_Error> Parse(const std::string& text, Bridge_Config& config,
                                  const std::string& host = "cabinet7")
{
    // The stream is opened read-only, so casting away const leaves text unchanged. The stream
    // reads text's own buffer, so text must outlive it.
    std::FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (in == nullptr) {
        ADD_FAILURE() << "fmemopen";
        // Returning an error as well as ADD_FAILURE also makes callers that assert success stop at
        // this point.
        return Config_Error{-1, "fmemopen"};
    }
    auto error = zr4::mqtt::Parse_Config(in, host, config);
    // The stream is closed before returning so that it never outlives the buffer it reads.
    std::fclose(in);
    return error;
}

// A file in a scratch folder, removed with it.
class Scratch_File {
public:
    // Write_File runs only after every member is built. folder_ is declared before path_, so path_
    // already names a file inside the created folder; swapping the two declarations would build
    // path_ from a folder that does not yet exist.
    explicit Scratch_File(const std::string& text) { Write_File(path_, text); }
    const std::string& Path() const { return path_; }

private:
    Temp_Folder folder_{"mqtt-config"};
    std::string path_ = folder_.Path() + "/file";
};

// Only broker is given. Every other value is a default, and board, client_id and topic_prefix are
// derived from the host name. For "Cabinet7.plant.example" the expected board is "cabinet7", and
// the other two are built from that.
TEST(Bridge_Config, OnlyTheBrokerGivesTheDefaults)
{
    Bridge_Config c;
    // Parse returns an optional error, so ASSERT_FALSE means the text parsed.
    ASSERT_FALSE(Parse("[mqtt]\nbroker = localhost:1883\n", c, "Cabinet7.plant.example"));
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.port, 1883);
    EXPECT_EQ(c.board, "cabinet7");
    EXPECT_EQ(c.client_id, "zr4dido-cabinet7");
    EXPECT_EQ(c.topic_prefix, "zr4dido/cabinet7");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(c.tls_ca, "");
    EXPECT_EQ(c.keepalive_s, 30);
    EXPECT_EQ(c.qos, 1);
    EXPECT_TRUE(c.discovery);
    EXPECT_EQ(c.discovery_prefix, "homeassistant");
    EXPECT_FALSE(c.read_only);
    EXPECT_EQ(c.socket, "/run/zr4-dido/zr4-didod.sock");
    EXPECT_EQ(c.lease_ms, 0);
    EXPECT_EQ(c.panel_url, "");
}

TEST(Bridge_Config, EveryKeyGiven)
{
    // One file serves two keys. As password_file, only its first line, "s3cret", becomes the
    // password. As tls_ca, it only has to be readable, and its path is kept as given.
    const Scratch_File password("s3cret\nignored\n");
    const std::string text = "; the bridge\n"
                             "[mqtt]\n"
                             "broker = [::1]:8883\n"
                             "board = line-2_b\n"
                             "client_id = dido-a\n"
                             "topic_prefix = plant/hall1/dido\n"
                             "username = bridge\n"
                             "password_file = " +
                             password.Path() +
                             "\n"
                             "tls_ca = " +
                             password.Path() +
                             "\n"
                             "keepalive_s = 60\n"
                             "qos = 0\n"
                             "discovery = off\n"
                             "discovery_prefix = ha\n"
                             "read_only = yes\n"
                             "socket = /tmp/d.sock\n"
                             "lease_ms = 5000\n"
                             "panel_url = https://cab7.example:8443/\n";
    Bridge_Config c;
    ASSERT_FALSE(Parse(text, c));
    // Brackets around an IPv6 address are stripped from host, and the port is read after the
    // closing bracket.
    EXPECT_EQ(c.host, "::1");
    EXPECT_EQ(c.port, 8883);
    EXPECT_EQ(c.board, "line-2_b");
    EXPECT_EQ(c.client_id, "dido-a");
    EXPECT_EQ(c.topic_prefix, "plant/hall1/dido");
    EXPECT_EQ(c.username, "bridge");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_EQ(c.tls_ca, password.Path());
    EXPECT_EQ(c.keepalive_s, 60);
    EXPECT_EQ(c.qos, 0);
    EXPECT_FALSE(c.discovery);
    EXPECT_EQ(c.discovery_prefix, "ha");
    EXPECT_TRUE(c.read_only);
    EXPECT_EQ(c.socket, "/tmp/d.sock");
    EXPECT_EQ(c.lease_ms, 5000);
    // Line_Of gives the line a key was read from, counting comment lines.
    EXPECT_EQ(c.Line_Of("lease_ms"), 16);
    EXPECT_EQ(c.panel_url, "https://cab7.example:8443/");
}

// One expected failure: the text, the line the error names (0 when there is no line to blame, as
// for an empty file), and the exact message.
struct Fault {
    std::string text; // after "[mqtt]\nbroker = h:1\n" unless it starts with '!'
    int line;
    std::string message;
};

TEST(Bridge_Config, FaultsNameTheirLineAndChangeNothing)
{
    const Fault faults[] = {
        {"!", 0, "no [mqtt] section"},
        {"![mqtt]\nqos = 1\n", 1, "broker = HOST:PORT is required"},
        {"![other]\nbroker = h:1\n", 2, "unknown section [other]"},
        {"!broker = h:1\n", 1, "unknown section []"},
        {"![mqtt]\nbroker = h:1\n[mqtt]\n", 3, "a second section (the first at line 1)"},
        {"![mqtt]\nbroker = h\n", 2, "broker: HOST:PORT: 'h'"},
        {"![mqtt]\nbroker = h:0\n", 2, "broker: port from 1 to 65535: 'h:0'"},
        {"![mqtt]\nbroker = ::1:1883\n", 2,
         "broker: an IPv6 address goes in brackets, [::1]:1883: '::1:1883'"},
        {"![mqtt]\nbroker = [::1:1883\n", 2, "broker: HOST:PORT: '[::1:1883'"},
        {"broker = h:2\n", 3, "'broker' given twice"},
        {"colour = red\n", 3, "unknown key 'colour' in [mqtt]"},
        {"not a line\n", 3, "expected [mqtt] or key = value"},
        {"board = Cabinet\n", 3, "board: a board is 1 to 32 of a-z 0-9 _ -: 'Cabinet'"},
        {"board = " + std::string(33, 'a') + "\n", 3,
         "board: a board is 1 to 32 of a-z 0-9 _ -: '" + std::string(33, 'a') + "'"},
        {"topic_prefix = a/+/b\n", 3,
         "topic_prefix: a topic without + # $, empty levels or a leading or trailing /: 'a/+/b'"},
        {"topic_prefix = a/\n", 3,
         "topic_prefix: a topic without + # $, empty levels or a leading or trailing /: 'a/'"},
        {"discovery_prefix = $SYS\n", 3,
         "discovery_prefix: a topic without + # $, empty levels or a leading or trailing /: "
         "'$SYS'"},
        {"client_id = a b\n", 3, "client_id: client_id is 1 to 128 bytes without blanks: 'a b'"},
        {"keepalive_s = 4\n", 3, "keepalive_s: not a whole number from 5 to 3600: '4'"},
        {"qos = 2\n", 3, "qos: not a whole number from 0 to 1: '2'"},
        {"discovery = yes\n", 3, "discovery: on or off: 'yes'"},
        {"read_only = on\n", 3, "read_only: yes or no: 'on'"},
        {"lease_ms = 99\n", 3, "lease_ms: 0 (off) or from 100 to 3600000: '99'"},
        {"lease_ms = 3600001\n", 3, "lease_ms: 0 (off) or from 100 to 3600000: '3600001'"},
        {"panel_url = ftp://cab7/\n", 3,
         "panel_url: an http:// or https:// address of at most 160 bytes without blanks: "
         "'ftp://cab7/'"},
        {"panel_url = http://\n", 3,
         "panel_url: an http:// or https:// address of at most 160 bytes without blanks: "
         "'http://'"},
        {"panel_url = http://cab 7/\n", 3,
         "panel_url: an http:// or https:// address of at most 160 bytes without blanks: "
         "'http://cab 7/'"},
        {"panel_url = http://" + std::string(154, 'a') + "\n", 3,
         "panel_url: an http:// or https:// address of at most 160 bytes without blanks: "
         "'http://" +
             std::string(154, 'a') + "'"},
        {"socket = run/d.sock\n", 3, "socket: an absolute path of at most 107 bytes: 'run/d.sock'"},
        {"tls_ca = /nonexistent/ca.pem\n", 3,
         "tls_ca: cannot read /nonexistent/ca.pem: No such file or directory"},
        {"password_file = relative\n", 3, "password_file: not an absolute path: 'relative'"},
        {"password_file = /dev/null\n", 3, "password_file needs username"},
        {"username = u\npassword_file = /dev/null\n", 4, "no password in /dev/null"},
        {"tls_ca = /dev/null\ntls_cert = /dev/null\n", 4, "tls_cert and tls_key go together"},
        {"tls_key = /dev/null\ntls_cert = /dev/null\n", 4, "a client certificate needs tls_ca"},
        {"qos = 7\ncolour = red\n", 3, "qos: not a whole number from 0 to 1: '7'"},
        {"name = " + std::string(300, 'x') + "\n", 3, "line longer than 198 bytes"},
    };
    for (const Fault& fault : faults) {
        const std::string text =
            fault.text[0] == '!' ? fault.text.substr(1) : "[mqtt]\nbroker = h:1\n" + fault.text;
        Bridge_Config c;
        // board is set to a valid value the cases never produce. If it changes, a parse that
        // failed still wrote into the caller's config.
        c.board = "untouched";
        const auto error = Parse(text, c);
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->line, fault.line) << text;
        EXPECT_EQ(error->message, fault.message) << text;
        EXPECT_EQ(c.board, "untouched") << text;
    }
}

TEST(Bridge_Config, AHostNameThatIsNoBoardNeedsBoard)
{
    Bridge_Config c;
    const auto error = Parse("[mqtt]\nbroker = h:1\n", c, "my_host!");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, 1);
    EXPECT_EQ(error->message, "the host name 'my_host!' is no board name: give board = ...");
    EXPECT_FALSE(Parse("[mqtt]\nbroker = h:1\nboard = b1\n", c, "my_host!"));
    EXPECT_EQ(c.board, "b1");
}

// Load_Config returns false on failure. A parse fault comes back as "path:line: message". A file
// it cannot open comes back as the path and the system's error text, with no line.
TEST(Bridge_Config, LoadNamesTheFile)
{
    const Scratch_File file("[mqtt]\nbroker = h:1\nqos = 3\n");
    Bridge_Config c;
    std::string message;
    EXPECT_FALSE(zr4::mqtt::Load_Config(file.Path(), c, message));
    EXPECT_EQ(message, file.Path() + ":3: qos: not a whole number from 0 to 1: '3'");
    EXPECT_FALSE(zr4::mqtt::Load_Config("/nonexistent.conf", c, message));
    EXPECT_EQ(message, "/nonexistent.conf: No such file or directory");
}

// Only the bit that lets other users read the file raises a warning. That is why 0640 passes while
// 0644 and 0604 warn. A config with no password_file gives an empty warning.
TEST(Bridge_Config, APasswordFileEveryUserCanReadIsWarnedOf)
{
    const Scratch_File password("s3cret\n");
    Bridge_Config c;
    c.password_file = password.Path();
    struct Case {
        mode_t mode;
        std::string warning;
    };
    const Case cases[] = {
        {0600, ""},
        {0640, ""}, // the group the service runs in
        {0644, "password_file " + password.Path() +
                   " can be read by every user (mode 0644): make it readable by the bridge "
                   "alone (chmod o-r)"},
        {0604, "password_file " + password.Path() +
                   " can be read by every user (mode 0604): make it readable by the bridge "
                   "alone (chmod o-r)"},
    };
    for (const Case& k : cases) {
        // The same file is re-moded for each case. The assert stops the test before a failed chmod
        // could be read as a wrong warning.
        ASSERT_EQ(chmod(password.Path().c_str(), k.mode), 0);
        // std::oct prints the failing mode in octal, so it matches the table.
        EXPECT_EQ(zr4::mqtt::Password_File_Warning(c), k.warning) << std::oct << k.mode;
    }
    EXPECT_EQ(zr4::mqtt::Password_File_Warning(Bridge_Config{}), "");
}

// Same_Link leaves out discovery, read_only and lease_ms, so changing them keeps the link. A
// change of port or topic_prefix makes it false.
TEST(Bridge_Config, SameLinkTellsWhatNeedsAReconnect)
{
    Bridge_Config a;
    ASSERT_FALSE(Parse("[mqtt]\nbroker = h:1\nboard = b\n", a));
    // b starts as a copy of a parsed config, and b = a resets it before each field is changed, so
    // each check differs in only the fields under test.
    Bridge_Config b = a;
    b.discovery = false;
    b.read_only = true;
    b.lease_ms = 1000;
    EXPECT_TRUE(a.Same_Link(b));
    b = a;
    b.port = 2;
    EXPECT_FALSE(a.Same_Link(b));
    b = a;
    b.topic_prefix = "x";
    EXPECT_FALSE(a.Same_Link(b));
}

} // namespace
