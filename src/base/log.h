#pragma once
// The process log: one line per message, "HH:MM:SS.micro message\n" in local time. Lines go to
// standard error, or to the log file first and then standard error once a file is in use. Whole
// lines never interleave across threads. Any thread.

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelto {

void logar(std::string_view mensagem);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logar(fmt::format(f, std::forward<A>(a)...));
}

// From now on lines go to fd (the open log file) first, then to standard error. The descriptor is
// owned by the log from here on. Pass -1 to go back to standard error only.
void usarArquivoDeLog(int fd);
// The open log file's descriptor, or -1 when lines go to standard error only.
int arquivoDeLog();

// Tests: every whole line (prefix and line break included) is handed to f instead of the outputs.
// Pass an empty function to restore the outputs.
void capturarLogParaTeste(std::function<void(std::string_view)> f);

}  // namespace zelto
