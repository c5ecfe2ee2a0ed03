// The client configuration, read where and as libpulse 16 reads it: the one
// file its search finds, that file's .d folder, and the files they include,
// with its parser's rules for lines, names, values and errors. Only what
// decides the source or the library's survival is kept. Each block names the
// libpulse 16 function whose rule it follows (the build warns for another
// version); where it differs on purpose, it says so.
#include "settings.h"

#include <dirent.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

namespace linuxlayer {
namespace {

// pa_config_parse: the library reads lines with fgets into a buffer of this
// size, so a
// longer line reaches its parser as several lines, and so it does here.
// Nothing of a line is ever kept beyond one buffer.
constexpr int lineBuffer = 4096;

// pa_config_parse, for an include: the library follows includes by
// recursion, with a line buffer on the
// stack for every level, and so dies of a full stack when they lead back
// to a file it is reading. (It survives some such cycles, those whose
// relative names make the path grow past PATH_MAX before the stack is full,
// but which ones depends on the stack's size: every cycle is answered as no
// server, a deliberate difference.) Chains as deep as this are read; a
// deeper one would need some 4.3 KiB of stack a level, more than a small
// thread stack may hold, and is answered as a cycle, another.
constexpr int deepest = 32;

// pa_config_parse's reading loop: a file that is not a regular file may have
// no end (PULSE_CLIENTCONFIG set to /dev/zero, say), and the library would
// read it for ever. Past this many reads, each of up to one line buffer, it
// is taken as such, a deliberate difference.
constexpr int endless = 16384;

// pa_mempool_new and pa_shm_create_rw: the library's memory pool is made of
// slots of 64 KiB (at least a page),
// at least two of them, and fails an assertion when their total passes
// 1 GiB. Its size setting is read as 32 bits, so 1 GiB + 64 KiB up to
// 4 GiB - 1 kill the library.
constexpr std::uint64_t poolSlot = 64 * 1024;
constexpr std::uint64_t poolLimit = 1024 * 1024 * 1024;

// parse_line and pa_strip in pa_config_parse: the blanks that the parser
// skips at the start of a line, and the wider set that it strips around
// names and values.
constexpr const char* lineBlanks = " \t\n";
constexpr const char* blanks = "\n\r \t";

std::string_view stripped(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// pa_parse_boolean: whether the library takes a value as a boolean. Past its
// own words it asks the locale, which for this program is always the C
// locale.
bool isBoolean(std::string_view value) {
    const std::string text(value);
    for (const char* word : {"1", "0", "t", "true", "on", "f", "false", "off", "yes", "no"})
        if (strcasecmp(text.c_str(), word) == 0)
            return true;
    return !text.empty() && std::string_view("yYnN").find(text.front()) != std::string_view::npos;
}

// pa_atou, through pa_config_parse_size: the library's reading of a 32-bit
// unsigned number: no sign or leading
// blank, leading zeros dropped unless a hexadecimal "0x" follows, then
// strtoul in any base, with nothing left over.
std::optional<std::uint32_t> unsignedNumber(std::string_view value) {
    const std::string text(value);
    const char* digits = text.c_str();
    if (std::isspace(static_cast<unsigned char>(digits[0])) || digits[0] == '+' || digits[0] == '-')
        return std::nullopt;
    if (digits[0] == '0' && digits[1] != 'x')
        while (digits[0] == '0' && digits[1] != '\0')
            ++digits;
    errno = 0;
    char* end = nullptr;
    const unsigned long number = std::strtoul(digits, &end, 0);
    if (end == nullptr || *end != '\0' || end == digits || errno != 0 || number > UINT32_MAX)
        return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

std::FILE* openFile(const std::string& path) {
    return std::fopen(path.c_str(), "re");
}

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// pa_get_home_dir: the home as the library finds it: HOME, else
// USERPROFILE, else the password database; nothing unless it is an absolute
// path.
std::optional<std::string> homeFolder() {
    std::string home;
    if (const char* variable = std::getenv("HOME"))
        home = variable;
    else if (const char* profile = std::getenv("USERPROFILE"))
        home = profile;
    else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr || found->pw_dir == nullptr)
            return std::nullopt;
        home = found->pw_dir;
    }
    if (!home.starts_with('/'))
        return std::nullopt;
    return home;
}

// pa_open_config_file, as pa_client_conf_load calls it: the one client
// configuration file that the library reads, opened, with
// the name it reads it by; null when it reads none. A variable that is set
// is followed even when empty, and a file that exists but cannot be opened
// ends the search without the system's file.
std::FILE* openMain(std::string* name) {
    if (const char* variable = std::getenv("PULSE_CLIENTCONFIG")) {
        *name = variable;
        return openFile(*name);
    }
    if (const char* folder = std::getenv("PULSE_CONFIG_PATH")) {
        *name = std::string(folder) + "/client.conf";
        if (std::FILE* file = openFile(*name))
            return file;
    } else {
        const std::optional<std::string> home = homeFolder();
        if (!home)
            return nullptr;
        *name = *home + "/.pulse/client.conf";
        if (std::FILE* file = openFile(*name))
            return file;
        *name = *home + "/.config/pulse/client.conf";
        if (std::FILE* file = openFile(*name))
            return file;
    }
    if (errno != ENOENT)
        return nullptr;
    *name = "/etc/pulse/client.conf";
    return openFile(*name);
}

// pa_config_parse with its .d folder: the *.conf entries of a
// configuration folder, in the order of the library's scandir with
// alphasort in the C locale.
std::vector<std::string> folderFiles(const std::string& folder) {
    std::vector<std::string> files;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir)
        return files;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name.ends_with(".conf"))
            files.push_back(folder + "/" + std::string(name));
    }
    std::sort(files.begin(), files.end());
    return files;
}

// pa_config_parse: one walk through the files, as the library's parser
// makes it. Every
// function returns what the library's returns: negative where its parse
// fails, which ends the file being read and every file that included it.
class Walk {
  public:
    int parse(const std::string& name, std::FILE* opened, bool withFolder, int depth);

    std::optional<std::string> source;
    std::uint32_t poolSize = 0;
    bool serverNamed = false;
    bool fatal = false;

  private:
    // A file being read, and the folder that its relative includes are
    // opened against. Reading the same pair again inside itself is a cycle:
    // it would read on exactly as before, for ever.
    struct Visit {
        dev_t fileDevice;
        ino_t file;
        dev_t folderDevice;
        ino_t folder;
        bool operator==(const Visit&) const = default;
    };

    int readLines(const std::string& name, std::FILE* file, int depth);
    int parseLine(const std::string& name, const char* buffer, int depth);
    int assign(std::string_view key, std::string_view value);

    std::vector<Visit> reading_;
};

int Walk::parse(const std::string& name, std::FILE* opened, bool withFolder, int depth) {
    int result = 0;
    {
        File file(opened != nullptr ? opened : openFile(name), std::fclose);
        if (!file)
            result = errno == ENOENT ? 0 : -1;
        else
            result = readLines(name, file.get(), depth);
    }
    // pa_config_parse with use_dot_d: the folder is read whatever became of
    // its file; what its files return is ignored.
    if (withFolder)
        for (const std::string& file : folderFiles(name + ".d")) {
            if (fatal)
                break;
            parse(file, nullptr, false, depth + 1);
        }
    return result;
}

int Walk::readLines(const std::string& name, std::FILE* file, int depth) {
    struct stat self {};
    const bool known = fstat(fileno(file), &self) == 0;
    const auto slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : name.substr(0, slash);
    struct stat base {};
    if (stat(folder.c_str(), &base) != 0)
        base = {};
    const Visit visit{self.st_dev, self.st_ino, base.st_dev, base.st_ino};
    if (depth > deepest ||
        (known && std::find(reading_.begin(), reading_.end(), visit) != reading_.end())) {
        fatal = true;
        return -1;
    }
    const bool bounded = known && S_ISREG(self.st_mode);
    reading_.push_back(visit);
    int result = 0;
    char buffer[lineBuffer];
    for (int reads = 1; result == 0 && !fatal && !std::feof(file); ++reads) {
        if (std::fgets(buffer, sizeof buffer, file) == nullptr) {
            if (!std::feof(file))
                result = -1;
            break;
        }
        if (!bounded && reads > endless) {
            fatal = true;
            result = -1;
            break;
        }
        result = parseLine(name, buffer, depth);
    }
    reading_.pop_back();
    return fatal ? -1 : result;
}

// parse_line in pa_config_parse.
int Walk::parseLine(const std::string& name, const char* buffer, int depth) {
    // The parser sees a C string: the line ends at its first NUL.
    std::string_view line(buffer);
    line.remove_prefix(std::min(line.find_first_not_of(lineBlanks), line.size()));
    line = line.substr(0, line.find_first_of("#;\n"));
    if (line.empty())
        return 0;
    // Only with a space after it: ".include/x" is a setting without "=",
    // which is an error.
    if (line.starts_with(".include ")) {
        std::string included(stripped(line.substr(9)));
        if (!included.starts_with('/'))
            if (const auto slash = name.rfind('/'); slash != std::string::npos)
                included = name.substr(0, slash) + "/" + included;
        return parse(included, nullptr, false, depth + 1);
    }
    if (line.front() == '[') {
        // Sections change nothing for a client, except the one for
        // properties, which its configuration may not have.
        if (line.back() != ']')
            return -1;
        return line.substr(1, line.size() - 2) == "Properties" ? -1 : 0;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
        return -1;
    return assign(stripped(line.substr(0, equals)), stripped(line.substr(equals + 1)));
}

// pa_client_conf_load's table of client settings, through normal_assignment:
// a name it does not know, or a value that does not parse, is an error.
int Walk::assign(std::string_view key, std::string_view value) {
    if (key == "default-source") {
        if (value.empty())
            source.reset();
        else
            source = std::string(value);
        return 0;
    }
    if (key == "default-server") {
        serverNamed = !value.empty();
        return 0;
    }
    for (const char* text :
         {"daemon-binary", "extra-arguments", "default-sink", "default-dbus-server", "cookie-file"})
        if (key == text)
            return 0;
    for (const char* flag : {"autospawn", "disable-shm", "enable-shm", "enable-memfd",
                             "auto-connect-localhost", "auto-connect-display"})
        if (key == flag)
            return isBoolean(value) ? 0 : -1;
    if (key == "shm-size-bytes") {
        const std::optional<std::uint32_t> size = unsignedNumber(value);
        if (!size)
            return -1;
        poolSize = *size;
        return 0;
    }
    return -1;
}

// pa_mempool_new: whether the library's memory pool of this size passes the
// assertion of pa_shm_create_rw.
bool poolFits(std::uint64_t size) {
    if (size == 0)
        return true; // the library's own default
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t slot = std::max((poolSlot + page - 1) / page * page, page);
    return std::max<std::uint64_t>(size / slot, 2) * slot <= poolLimit;
}

} // namespace

ClientSettings readClientSettings() {
    Walk walk;
    std::string name;
    if (std::FILE* main = openMain(&name))
        walk.parse(name, main, true, 0);
    ClientSettings settings;
    settings.survivable = !walk.fatal && poolFits(walk.poolSize);
    settings.source = std::move(walk.source);
    settings.serverNamed = walk.serverNamed;
    if (const char* variable = std::getenv("PULSE_SERVER"))
        settings.serverNamed = *variable != '\0';
    // pa_client_conf_env: the variable wins over the files.
    if (const char* variable = std::getenv("PULSE_SOURCE"))
        settings.source = variable;
    // The server's default by its special name is no source in particular:
    // the rule for a default that fell back to a monitor applies to it.
    if (settings.source == "@DEFAULT_SOURCE@")
        settings.source.reset();
    return settings;
}

} // namespace linuxlayer
