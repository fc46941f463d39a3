#pragma once

#include "server_options.h"

#include <QStringList>

namespace devserver {

enum class ParseResult { Run, Exit, Error };

// Reads the command line into `options`. --help and --version print and give Exit.
ParseResult parseOptions(const QStringList &arguments, ServerOptions &options, QString *error);

} // namespace devserver
