#include "dat.h"

#include "archive.h"
#include "dat_pieces.h"
#include "dat_read.h"
#include "dat_table.h"
#include "encoding.h"
#include "files.h"
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Texts of at least this size are read in pieces on threads.
size_t pieces_from = 4 << 20;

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

// Reads a job's file; a large text in pieces on threads where pieces is set.
void run(Job *job, bool pieces)
{
    std::string data, why;
    job->table = DatTable();
    if (!read_file(job->path.c_str(), &data, &why))
        job->notes.push_back(DatNote{job->path, why});
    else
        job->done = dat_read(job->path, std::move(data), pieces ? pieces_from : SIZE_MAX,
                             &job->table, &job->notes);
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
    const char *ext = path.c_str() + dot;
    size_t n = path.size() - dot;
    return ascii_same_nocase(ext, n, ".dat") || ascii_same_nocase(ext, n, ".xml") ||
           ascii_same_nocase(ext, n, ".zip") || ascii_same_nocase(ext, n, ".gz");
}

// Every DAT in a folder and its subfolders, in the byte order of their
// paths. One that cannot be read is told and left out; the folder fails only
// where it gives no DAT at all.
bool load_folder(const char *folder)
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
    // The files on the threads; a lone file's text in pieces. Each table
    // joins the loaded ones as soon as those before it in path order have,
    // so that joining goes on while later files are still being read.
    std::mutex joining;
    std::vector<bool> finished(jobs.size(), false);
    size_t joined = 0;
    dat_run_parallel(jobs.size(), [&](size_t i) {
        run(&jobs[i], jobs.size() == 1);
        std::lock_guard<std::mutex> hold(joining);
        finished[i] = true;
        for (; joined < jobs.size() && finished[joined]; joined++)
            if (jobs[joined].done)
                dat_table_append(dat_table, jobs[joined].table);
    });
    size_t job = 0, loaded = 0;
    for (const FolderItem &item : items) {
        if (!item.error.empty()) {
            report(item.path.c_str(), "cannot read: %s; left out", item.error.c_str());
        } else if (job < jobs.size() && jobs[job].path == item.path) {
            Job &j = jobs[job++];
            tell(j.notes, j.done ? "" : "; left out");
            loaded += j.done;
        }
    }
    if (others)
        report(folder, "%zu %s left out: not .dat, .xml, .zip or .gz", others,
               others == 1 ? "file" : "files");
    if (loaded == 0) {
        report(folder, jobs.empty() ? "no DAT in this folder or its subfolders (.dat, .xml, "
                                      ".zip or .gz)"
                                    : "no DAT in this folder could be read");
        return false;
    }
    return true;
}

} // namespace

bool dat_load_memory(const char *name, const char *data, size_t len)
{
    DatTable table;
    std::vector<DatNote> notes;
    bool done = dat_read(name, std::string(data, len), pieces_from, &table, &notes);
    tell(notes, "");
    if (!done)
        return false;
    dat_table_append(dat_table, table);
    return true;
}

bool dat_load(const char *path)
{
    if (file_is_folder(path))
        return load_folder(path);
    Job job{path, false, DatTable(), {}};
    run(&job, true);
    tell(job.notes, "");
    if (!job.done)
        return false;
    dat_table_append(dat_table, job.table);
    return true;
}

void dat_set_pieces_from(size_t bytes)
{
    pieces_from = bytes;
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
