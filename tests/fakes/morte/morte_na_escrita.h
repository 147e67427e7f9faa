#pragma once
// Death at an exact write, for kill sweeps: a helper program that compiles morte_na_escrita.cpp
// into itself takes over the C library's calls that change files (write, pwrite, fsync,
// fdatasync, syncfs, ftruncate, rename, unlink, remove, mkostemp), its own code's and SQLite's
// alike, and kills itself with SIGKILL just before the chosen one. Only calls on regular files and
// directories count; sockets, pipes and terminals pass untouched. Any thread.
//
// Never link it into a test binary: it replaces those calls for the whole program.

#include <cstdint>
#include <string_view>

namespace zelto::teste {

// From now on, or from the first call on a path holding `gatilho` (that call included), counts
// the calls, until the first call on a path holding `fim` (not counted; never, when empty); just
// before call number `n` (1 = the first counted) the process prints "morte antes de <call>
// <file>" on standard error and dies by SIGKILL. n = 0 only counts.
void armarMorteNaEscrita(std::uint64_t n, std::string_view gatilho = {}, std::string_view fim = {});
// The calls counted so far.
std::uint64_t escritasContadas();

}  // namespace zelto::teste
