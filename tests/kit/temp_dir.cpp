#include "temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace kit {

TempDir::TempDir(const std::string &name, const std::string &parent)
{
#ifdef _WIN32
    // The Windows C runtime has no mkdtemp: a random name that is new.
    const fs::path base = parent == "/tmp" ? fs::temp_directory_path() : fs::path(parent);
    std::random_device random;
    do
        path_ = base / (name + "-" + std::to_string(random()));
    while (!fs::create_directory(path_));
#else
    std::string tmpl = parent + "/" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    path_ = tmpl;
#endif
}

TempDir::~TempDir()
{
    // Folders a test made unreadable or unwritable are opened again first.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

void TempDir::open_to_all() const
{
    fs::permissions(path_, fs::perms::all);
}

} // namespace kit
