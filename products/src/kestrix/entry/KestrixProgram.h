#pragma once

#include <string>

// The program's own part (kestrixd): a line that asks for no run (the version, the usage, a refusal)
// is answered at once; otherwise raises the descriptor limit, prepares the state directory and its
// default identity when no configuration is given, then runs startProduct.
int kestrixdProgramMain(int argc, char** argv);

// Raises the soft limit of open descriptors to the hard one, saying so on standard output; says
// nothing when they are equal already.
void kestrixdRaiseDescriptorLimit();

// The state directory of the program: $XDG_STATE_HOME/kestrixd, else ~/.local/state/kestrixd.
std::string kestrixdStateDirectory();

// Makes the default document and identity in dir when they are not there yet; the document's path,
// or empty (with the reason in err) when they cannot be made.
std::string kestrixdPrepareStateDirectory(const std::string& dir, std::string& err);
