// A small file's first page mapped shared for writing: a store into it
// lands in the page cache as a write() would, without a system call, and
// reaches the disk on the kernel's usual writeback. A process that dies
// after the store loses nothing, as with write().
//
// A store the kernel cannot back raises SIGBUS: the file truncated to
// nothing by someone else, or a file system that needs room it no longer
// has. A process-wide handler puts anonymous memory in place of that page
// and marks it lost, so the store completes harmlessly and its owner writes
// again through the file. Every other SIGBUS goes on to the action that was
// there before. The handler is installed by installHandler or by the first
// map(), never otherwise: only a program that asked for mapped pages gets
// it. A SIGBUS handler the program sets after that takes the faults over.
//
// One MappedPage is used by one thread at a time; the handler's table of
// pages is shared by all.
#pragma once

#include <cstddef>

namespace fix {

class MappedPage {
 public:
  MappedPage() = default;
  ~MappedPage() { unmap(); }
  MappedPage(const MappedPage&) = delete;
  MappedPage& operator=(const MappedPage&) = delete;

  // Installs the SIGBUS handler, once per process; false when the system
  // refuses it (and map() will refuse too). Safe from any thread.
  static bool installHandler();

  // Maps the first page of `fd` (open for reading and writing, and not
  // empty). False when the system or the file refuses, or when too many
  // pages are mapped already: the caller keeps writing through the file.
  bool map(int fd);
  void unmap();

  // Stores `size` bytes at the page's start with one store instruction, so
  // that a process stopped or killed at any moment leaves the old text or
  // the new one in the page, never a mixture of the two. The page's bytes
  // past `size` keep what they held. False, storing nothing, when one
  // store cannot hold the text (past 16 bytes, or 32 with AVX).
  bool storeWhole(const char* text, size_t size);

  bool mapped() const { return data_ != nullptr; }
  char* data() const { return data_; }
  // Whether a store reached no file since the page was mapped.
  bool lost() const;

 private:
  char* data_ = nullptr;
  int slot_ = -1;  // in the table the handler reads
};

}  // namespace fix
