/*
 * Stands in for the process log's sink during a test, keeping what arrives for later queries. Each
 * line is split once on arrival, and the whole line and its message go into two vectors under one
 * lock, so equal positions describe the same line. Queries take that lock themselves, which is why
 * those built on other queries take none.
 */
#include "fakes/log_capturado.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "base/log.h"
#include "fakes/esperar.h"

namespace zelto::teste {

namespace {

// "HH:MM:SS.micro ": digits where the pattern has 9, the rest as it stands.
constexpr std::string_view kFormaPrefixo = "99:99:99.999999 ";

}  // namespace

std::optional<std::string> mensagemDoLog(std::string_view linha) {
  // The prefix is 16 characters, so with the line break the shortest line accepted has 17 and
  // yields an empty message.
  if (linha.size() < kFormaPrefixo.size() + 1 || linha.back() != '\n') return std::nullopt;
  for (std::size_t i = 0; i < kFormaPrefixo.size(); ++i) {
    const bool digito = std::isdigit(static_cast<unsigned char>(linha[i])) != 0;
    if (kFormaPrefixo[i] == '9' ? !digito : linha[i] != kFormaPrefixo[i]) return std::nullopt;
  }
  linha.remove_prefix(kFormaPrefixo.size());
  linha.remove_suffix(1);
  return std::string(linha);
}

LogCapturado::LogCapturado() {
  capturarLogParaTeste([this](std::string_view l) {
    auto m = mensagemDoLog(l);
    // A misshapen line fails the test without stopping it, and is still stored whole as its own
    // message, so both vectors grow together.
    if (!m) ADD_FAILURE() << "linha de log fora da forma 'HH:MM:SS.micro ...': " << l;
    std::lock_guard lk(mu_);
    linhas_.emplace_back(l);
    mensagens_.push_back(m ? std::move(*m) : std::string(l));
  });
}

// The installed callback holds `this`, so it is replaced before the members go away.
LogCapturado::~LogCapturado() { capturarLogParaTeste({}); }

std::vector<std::string> LogCapturado::linhas() const {
  std::lock_guard lk(mu_);
  return linhas_;
}

std::vector<std::string> LogCapturado::mensagens() const {
  std::lock_guard lk(mu_);
  return mensagens_;
}

std::string LogCapturado::texto() const {
  std::lock_guard lk(mu_);
  std::string s;
  for (const auto& l : linhas_) s += l;
  return s;
}

int LogCapturado::contar(std::string_view trecho) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(std::count_if(linhas_.begin(), linhas_.end(), [&](const std::string& l) {
    return l.find(trecho) != std::string::npos;
  }));
}

int LogCapturado::contarComeco(std::string_view comeco) const {
  std::lock_guard lk(mu_);
  return static_cast<int>(
      std::count_if(mensagens_.begin(), mensagens_.end(),
                    [&](const std::string& m) { return m.starts_with(comeco); }));
}

bool LogCapturado::logou(std::string_view mensagem) const {
  std::lock_guard lk(mu_);
  return std::find(mensagens_.begin(), mensagens_.end(), mensagem) != mensagens_.end();
}

bool LogCapturado::logouComeco(std::string_view comeco) const { return contarComeco(comeco) > 0; }

// Polls through contar, which locks only for each look; holding mu_ across the wait would keep the
// awaited line from being stored.
bool LogCapturado::esperar(std::string_view trecho, std::chrono::milliseconds limite) const {
  return esperarAte([&] { return contar(trecho) > 0; }, limite);
}

void LogCapturado::limpar() {
  std::lock_guard lk(mu_);
  linhas_.clear();
  mensagens_.clear();
}

}  // namespace zelto::teste
