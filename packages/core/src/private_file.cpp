#include "lumora/core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "lumora/core/fd.hpp"

namespace lumora {
namespace {

unexpected<Error> os_failure(int err) { return fail(Error(std::generic_category().message(err))); }

bool write_all_of(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<> write_private_file(const std::filesystem::path& file, std::string_view data) {
  const std::filesystem::path parent = file.parent_path();
  std::string temp = (parent / ("." + file.filename().string() + ".XXXXXX")).string();
  // mkostemp makes the file 0600 already; fchmod keeps it so where the folder's defaults would grant
  // more.
  OwnedFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return os_failure(errno);
  const bool ok = ::fchmod(fd.get(), 0600) == 0 && write_all_of(fd.get(), data) && ::fsync(fd.get()) == 0;
  const int write_errno = errno;
  // A failed close can be the first report of a failed write (NFS, quotas).
  if (::close(fd.release()) != 0 || !ok) {
    const int e = ok ? errno : write_errno;
    ::unlink(temp.c_str());
    return os_failure(e);
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return os_failure(e);
  }
  // The rename itself survives a crash once the folder is on the disk; the new content is in place
  // either way, so a folder that cannot be flushed is no failure.
  if (OwnedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return {};
}

}  // namespace lumora
