// Reading on several threads: a large DAT's text cut into pieces that each
// read alone, and any number of tasks spread over the cores.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Cuts a DAT's text (UTF-8) into at most n pieces, each before a game at
// the top level, so that each reads alone: an XML piece gets the root
// element's tags around it, a text-form piece is as it is. Fewer than two
// (none) where the text cannot be cut: an XML DOCTYPE with declarations of
// its own, a comment or CDATA section after the root's start, no game to
// cut before. A piece that does not read alone after
// all (a cut inside a comment or a block) fails to parse; the caller then
// reads the text whole, which gives the same entries whenever every piece
// reads.
std::vector<std::string> dat_pieces_cut(const std::string &text, bool xml, size_t n);

// Runs task(0) ... task(n - 1), each once, on up to as many threads as there
// are cores (four at most), the calling thread among them; returns when all
// are done. A thread that cannot be started leaves its share to the others.
void dat_run_parallel(size_t n, const std::function<void(size_t)> &task);
// How many threads dat_run_parallel uses for n tasks.
size_t dat_parallel_threads(size_t n);
