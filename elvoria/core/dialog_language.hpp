#pragma once
// The toolkit's own words in its file choosers (places, columns, buttons) follow the
// interface language rather than the system's.

#include <string>

namespace elvoria::i18n {

// Points the toolkit's message catalogues at `lang` ("fr" or "en"). Called once before
// any thread starts, then before each dialog (the toolkit sets its locale when it starts,
// and the language may have changed in the settings). Messages in the bare C locale
// would ignore the language: they move to C.UTF-8, which honours it.
void use_dialog_language(const std::string& lang);

}  // namespace elvoria::i18n
