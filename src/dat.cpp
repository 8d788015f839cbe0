#include "dat.h"

#include "archive.h"
#include "dat_read.h"
#include "dat_table.h"
#include "files.h"
#include "report.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

DatTable dat_table;

namespace {

// Adds a table read on its own to everything loaded: its names move to the
// end of the arena, its games and DATs to the ends of theirs.
void add_table(DatTable &from)
{
    DatTable &to = dat_table;
    if (to.dats.empty() && to.entries.empty()) {
        std::swap(to, from);
        return;
    }
    const size_t arena_at = to.arena.size(), games_at = to.games.size(), dats_at = to.dats.size();
    to.arena += from.arena;
    for (DatGame g : from.games) {
        g.name += arena_at;
        g.dat += (uint32_t)dats_at;
        to.games.push_back(g);
    }
    to.entries.reserve(to.entries.size() + from.entries.size());
    for (DatEntry e : from.entries) {
        e.game += games_at;
        e.file += arena_at;
        to.entries.push_back(e);
    }
    for (DatSource d : from.dats) {
        d.name += arena_at;
        d.version += arena_at;
        d.label += arena_at;
        to.dats.push_back(d);
    }
    to.games_with_entries += from.games_with_entries;
}

// A file's bytes, whole; false with the reason in why.
bool read_file(const char *path, std::string *data, std::string *why)
{
    FILE *f = file_open(path, "rb");
    if (!f) {
        *why = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    uint64_t size = 0;
    if (file_size(f, &size) && size > archive_bounds().total) {
        fclose(f);
        *why = "larger than " + std::to_string(archive_bounds().total >> 20) +
               " MiB, more than a DAT may hold";
        return false;
    }
    // Room for the whole file and one byte more, so that the read which
    // finds its end needs no more; a file that grows meanwhile is read whole.
    data->resize(size > 0 ? (size_t)size + 1 : 65536);
    size_t len = 0;
    int read_error = 0;
    for (;;) {
        if (len == data->size())
            data->resize(data->size() * 2);
        size_t n = fread(&(*data)[len], 1, data->size() - len, f);
        len += n;
        if (n == 0) {
            if (ferror(f))
                read_error = errno ? errno : EIO;
            break;
        }
    }
    fclose(f);
    if (read_error) {
        *why = std::string("cannot read: ") + strerror(read_error);
        return false;
    }
    data->resize(len);
    return true;
}

// One DAT file to read, and what came of it.
struct Job {
    std::string path;
    bool done;
    DatTable table;
    std::vector<DatNote> notes;
};

void run(Job *job)
{
    std::string data, why;
    job->table = DatTable();
    if (!read_file(job->path.c_str(), &data, &why))
        job->notes.push_back(DatNote{job->path, why});
    else
        job->done = dat_read(job->path, std::move(data), &job->table, &job->notes);
}

// Reads every job, on as many threads as there are cores (up to four), the
// calling thread among them. Each job touches only its own; nothing is
// printed here.
void run_all(std::vector<Job> &jobs)
{
    std::atomic<size_t> next{0};
    auto work = [&jobs, &next] {
        for (size_t i; (i = next.fetch_add(1)) < jobs.size();)
            run(&jobs[i]);
    };
    size_t helpers = std::min<size_t>({std::thread::hardware_concurrency(), 4, jobs.size()});
    std::vector<std::thread> threads;
    for (size_t i = 1; i < helpers; i++) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error &) {
            break; // fewer threads; this one reads the rest
        }
    }
    work();
    for (std::thread &t : threads)
        t.join();
}

void tell(const std::vector<DatNote> &notes, const char *after_last)
{
    for (size_t i = 0; i < notes.size(); i++)
        report(notes[i].what.c_str(), "%s%s", notes[i].why.c_str(),
               i + 1 == notes.size() ? after_last : "");
}

bool is_dat_name(const std::string &path)
{
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return false;
    std::string ext = path.substr(dot);
    for (char &c : ext)
        c = c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    return ext == ".dat" || ext == ".xml" || ext == ".zip" || ext == ".gz";
}

// Every DAT in a folder and its subfolders, in the byte order of their
// paths. One that cannot be read is told and left out; the folder fails only
// where it gives no DAT at all.
int load_folder(const char *folder)
{
    std::vector<FolderItem> items;
    folder_list(folder, &items);
    std::sort(items.begin(), items.end(),
              [](const FolderItem &a, const FolderItem &b) { return a.path < b.path; });
    std::vector<Job> jobs;
    size_t others = 0;
    for (const FolderItem &item : items) {
        if (item.error.empty() && is_dat_name(item.path))
            jobs.push_back(Job{item.path, false, DatTable(), {}});
        else if (item.error.empty())
            others++;
    }
    run_all(jobs);
    size_t job = 0, loaded = 0;
    for (const FolderItem &item : items) {
        if (!item.error.empty()) {
            report(item.path.c_str(), "cannot read: %s; left out", item.error.c_str());
        } else if (job < jobs.size() && jobs[job].path == item.path) {
            Job &j = jobs[job++];
            tell(j.notes, j.done ? "" : "; left out");
            if (j.done) {
                add_table(j.table);
                loaded++;
            }
        }
    }
    if (others)
        report(folder, "%zu %s left out: not .dat, .xml, .zip or .gz", others,
               others == 1 ? "file" : "files");
    if (loaded == 0) {
        report(folder, jobs.empty() ? "no DAT in this folder or its subfolders (.dat, .xml, "
                                      ".zip or .gz)"
                                    : "no DAT in this folder could be read");
        return 2;
    }
    return 0;
}

} // namespace

int dat_load_memory(const char *name, const char *data, size_t len)
{
    DatTable table;
    std::vector<DatNote> notes;
    bool done = dat_read(name, std::string(data, len), &table, &notes);
    tell(notes, "");
    if (!done)
        return 2;
    add_table(table);
    return 0;
}

int dat_load(const char *path)
{
    if (file_is_folder(path))
        return load_folder(path);
    Job job{path, false, DatTable(), {}};
    run(&job);
    tell(job.notes, "");
    if (!job.done)
        return 2;
    add_table(job.table);
    return 0;
}

void dat_reset(void)
{
    dat_table = DatTable();
}

size_t dat_count(void)
{
    return dat_table.dats.size();
}

size_t dat_games(void)
{
    return dat_table.games_with_entries;
}

size_t dat_entries(void)
{
    return dat_table.entries.size();
}

const char *dat_name(size_t i)
{
    return i < dat_table.dats.size() ? dat_text_at(dat_table.dats[i].name) : "";
}

const char *dat_version(size_t i)
{
    return i < dat_table.dats.size() ? dat_text_at(dat_table.dats[i].version) : "";
}
