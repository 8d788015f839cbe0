#include "dat_pieces.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The root element's name, and where its start tag ends; false where the
// prolog holds a DOCTYPE with declarations (entities a piece would miss),
// or no root is found.
bool root_of(const std::string &text, std::string *root, size_t *body)
{
    size_t p = 0;
    for (;;) {
        p = text.find('<', p);
        if (p == std::string::npos)
            return false;
        size_t end;
        if (text.compare(p, 4, "<!--") == 0) {
            end = text.find("-->", p + 4);
            p = end == std::string::npos ? end : end + 3;
        } else if (text.compare(p, 2, "<?") == 0) {
            end = text.find("?>", p + 2);
            p = end == std::string::npos ? end : end + 2;
        } else if (text.compare(p, 2, "<!") == 0) {
            end = text.find('>', p);
            if (end != std::string::npos && text.find('[', p) < end)
                return false;
            p = end == std::string::npos ? end : end + 1;
        } else {
            size_t e = p + 1;
            while (e < text.size() && !is_space(text[e]) && text[e] != '>' && text[e] != '/')
                e++;
            *root = text.substr(p + 1, e - p - 1);
            *body = text.find('>', e);
            if (*body == std::string::npos || root->empty())
                return false;
            (*body)++;
            return true;
        }
        if (p == std::string::npos)
            return false;
    }
}

// The first place at or after from where a game starts: "<game" or
// "<machine" and a space or ">" in XML; a line starting "game (", "machine
// (" or "resource (" in the text form.
size_t next_game(const std::string &text, size_t from, bool xml)
{
    if (xml) {
        for (size_t p = text.find('<', from); p != std::string::npos; p = text.find('<', p + 1)) {
            for (const char *tag : {"game", "machine"}) {
                size_t n = strlen(tag);
                if (text.compare(p + 1, n, tag) == 0 && p + 1 + n < text.size() &&
                    (is_space(text[p + 1 + n]) || text[p + 1 + n] == '>'))
                    return p;
            }
        }
        return std::string::npos;
    }
    for (size_t p = text.find('\n', from); p != std::string::npos; p = text.find('\n', p + 1)) {
        for (const char *block : {"game (", "machine (", "resource ("})
            if (text.compare(p + 1, strlen(block), block) == 0)
                return p + 1;
    }
    return std::string::npos;
}

} // namespace

std::vector<std::string> dat_pieces_cut(const std::string &text, bool xml, size_t n)
{
    std::vector<std::string> pieces;
    std::string root;
    size_t body = 0;
    if (xml && !root_of(text, &root, &body))
        return pieces;
    // A comment or a CDATA section in the body could hold a cut; a piece
    // that ends inside one is not always refused at once (Wine's XmlLite
    // waits for more), so such a text is read whole.
    if (xml && text.find("<!", body) != std::string::npos)
        return pieces;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < n; i++) {
        size_t from = std::max(text.size() / n * i, body);
        if (!cuts.empty())
            from = std::max(from, cuts.back() + 1);
        size_t at = next_game(text, from, xml);
        if (at == std::string::npos)
            break;
        cuts.push_back(at);
    }
    if (cuts.empty())
        return pieces;
    const std::string open = xml ? "<" + root + ">" : "", close = xml ? "</" + root + ">" : "";
    size_t start = 0;
    for (size_t k = 0; k <= cuts.size(); k++) {
        size_t end = k < cuts.size() ? cuts[k] : text.size();
        std::string piece;
        piece.reserve(end - start + open.size() + close.size());
        if (k > 0)
            piece += open;
        piece.append(text, start, end - start);
        if (k < cuts.size())
            piece += close;
        pieces.push_back(std::move(piece));
        start = end;
    }
    return pieces;
}

size_t dat_parallel_threads(size_t n)
{
    size_t cores = std::thread::hardware_concurrency();
    return std::max<size_t>(1, std::min<size_t>({cores ? cores : 1, 4, n}));
}

void dat_run_parallel(size_t n, const std::function<void(size_t)> &task)
{
    std::atomic<size_t> next{0};
    auto work = [&task, &next, n] {
        for (size_t i; (i = next.fetch_add(1)) < n;)
            task(i);
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < dat_parallel_threads(n); i++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads; the others take its share
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
}
