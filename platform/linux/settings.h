// The client settings of libpulse that the Linux layer must know before the
// library reads them: the source they name, and whether the library would
// survive reading them at all. Only the files of platform/linux include this
// header.
#pragma once

#include <optional>
#include <string>

namespace linuxlayer {

struct ClientSettings {
    // The source that PULSE_SOURCE, else the default-source of the client
    // configuration, names; nothing when neither names one.
    std::optional<std::string> source;
    // False when libpulse would die or never finish reading the files: an
    // include that leads back to a file being read, a memory pool size that
    // fails the library's own assertion, or a file without end.
    bool survivable = true;
    // Whether PULSE_SERVER, or the default-server of the client
    // configuration, names a server: the user's choice, kept even when
    // nothing listens there.
    bool serverNamed = false;
};

// Reads the settings from the files that libpulse reads, in its order and
// with its parser's rules (those of libpulse 16, which the build checks),
// so that the two never disagree. May block as long
// as opening one of the files does; memory stays bounded whatever the files
// hold. Reads the environment, so it must not run beside a setenv.
ClientSettings readClientSettings();

} // namespace linuxlayer
