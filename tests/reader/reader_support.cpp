/*
 * Supplies the reader tests with files, searchers, faulty streams and a count of open descriptors.
 * The first request for a path creates one temporary directory for the process and registers its
 * removal at exit; later requests share it. A mode_searcher loads the record its mode needs before
 * opening the searcher and releases both in reverse order. A fault stream is a stdio stream whose
 * reads, seeks and close run through callbacks on a heap cookie, which lives until the stream is
 * closed.
 */
#include "reader_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "xdb_writer.h"

namespace {

// mkdtemp replaces the X characters in place, so this must be a writable array. The removal at
// exit reads the final name from it.
char temp_dir_name[] = "/tmp/harlwick-reader-XXXXXX";

void remove_temp_dir()
{
    std::string command = std::string("rm -rf '") + temp_dir_name + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", temp_dir_name);
}

std::string temp_dir()
{
    static bool made = [] {
        if (mkdtemp(temp_dir_name) == nullptr)
            std::abort();
        std::atexit(remove_temp_dir);
        return true;
    }();
    (void)made;
    return temp_dir_name;
}

struct fault_cookie {
    fault_stream_spec spec;
    long pos = 0;
};

ssize_t cookie_read(void* c, char* buf, size_t size)
{
    auto* f = static_cast<fault_cookie*>(c);
    long have = static_cast<long>(f->spec.bytes.size()) - f->pos;
    // A position at or past the end reads as end of file. This is how a stream with an inflated
    // reported size comes up short.
    if (have <= 0)
        return 0;
    size_t n = std::min(size, static_cast<size_t>(have));
    std::memcpy(buf, f->spec.bytes.data() + f->pos, n);
    f->pos += static_cast<long>(n);
    return static_cast<ssize_t>(n);
}

// Listed offsets fail for absolute seeks alone, and a failed seek leaves the position where it
// was.
int cookie_seek(void* c, off64_t* offset, int whence)
{
    auto* f = static_cast<fault_cookie*>(c);
    long target;
    if (whence == SEEK_SET) {
        target = *offset;
        if (f->spec.failing_seeks.count(target))
            return -1;
    } else if (whence == SEEK_END) {
        if (f->spec.fail_seek_end)
            return -1;
        long size = f->spec.reported_size >= 0 ? f->spec.reported_size : static_cast<long>(f->spec.bytes.size());
        target = size + *offset;
    } else {
        target = f->pos + *offset;
    }
    f->pos = target;
    *offset = target;
    return 0;
}

int cookie_close(void* c)
{
    delete static_cast<fault_cookie*>(c);
    return 0;
}

}  // namespace

std::string fixture_file(const std::string& name, const std::string& bytes)
{
    std::string path = temp_dir() + "/" + name;
    if (!xdb_write_file(path, bytes))
        std::abort();
    return path;
}

std::string missing_path()
{
    return temp_dir() + "/no-such-dir/none.xdb";
}

int open_descriptor_count()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n - 1;  // the directory stream itself
}

const char* mode_name(mode m)
{
    switch (m) {
    case mode::file_only: return "file-only";
    case mode::vector_index: return "vector-index";
    case mode::memory: return "memory";
    }
    return "?";
}

mode_searcher::mode_searcher(mode m, const std::string& path)
{
    switch (m) {
    case mode::file_only:
        open_code = xdb_new_with_file_only(&xdb, path.c_str());
        break;
    case mode::vector_index:
        v_index = xdb_load_vector_index_from_file(path.c_str());
        // When the record cannot be loaded, the searcher is not opened and the code is -1.
        open_code = v_index ? xdb_new_with_vector_index(&xdb, path.c_str(), v_index) : -1;
        break;
    case mode::memory:
        content = xdb_load_content_from_file(path.c_str());
        open_code = content ? xdb_new_with_buffer(&xdb, content) : -1;
        break;
    }
}

mode_searcher::~mode_searcher()
{
    // The searcher goes first, as it may still refer to the record released after it.
    xdb_close(&xdb);
    if (v_index)
        xdb_close_vector_index(v_index);
    if (content)
        xdb_close_content(content);
}

FILE* open_fault_stream(const fault_stream_spec& spec)
{
    cookie_io_functions_t io{};
    io.read = cookie_read;
    io.seek = cookie_seek;
    io.close = cookie_close;
    FILE* f = fopencookie(new fault_cookie{spec, 0}, "rb", io);
    // Without buffering, stdio cannot serve reads from data fetched earlier, so requests reach the
    // callbacks and their faults.
    if (f)
        setvbuf(f, nullptr, _IONBF, 0);
    return f;
}
