#include "bam_index_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "error.hpp"
#include "input_files.hpp"

namespace corvex {

namespace {

bool older(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec < b.st_mtim.tv_sec ||
         (a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec < b.st_mtim.tv_nsec);
}

// Whether every chunk of itr starts and ends at a BGZF block of the file (fd,
// size bytes): another file's index points into the middle of blocks, or
// past the end.
bool chunks_on_blocks(int fd, uint64_t size, const hts_itr_t* itr) {
  constexpr int most_asked = 64;
  for (int i = 0; i < itr->n_off && i < most_asked; ++i)
    for (const uint64_t voffset : {itr->off[i].u, itr->off[i].v}) {
      const uint64_t at = voffset >> 16;
      if (at == size) continue;  // the end of the file
      unsigned char head[4];
      if (at > size || pread(fd, head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head))
        return false;
      if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 0x08 || head[3] != 0x04) return false;
    }
  return true;
}

// Whether the index places the first record of every sequence of tids (at
// most a few dozen of them are asked) where a record of that sequence is, and
// has no more sequences than the header: another file's index fails this.
bool index_describes(const std::string& name, const std::string& idx_name, const sam_hdr_t* hdr,
                     const std::vector<int>& tids, const std::string* ref_path) {
  const quiet_htslib quiet;  // the failures below are what is asked
  errno = 0;
  const hts_file_ptr fp(hts_open(name.c_str(), "rb"));
  if (!fp) throw_if_out_of_memory(errno);
  if (!fp) return false;
  if (ref_path) hts_set_fai_filename(fp.get(), ref_path->c_str());
  const sam_hdr_ptr h(sam_hdr_read(fp.get()));
  const bam1_ptr b(bam_init1());
  if (!h || !b) throw_if_out_of_memory(errno);
  if (!h || !b) return false;
  // The file's first record, read in order: the index must find it first
  // on its sequence.
  const bam1_ptr first(bam_init1());
  if (!first) throw std::bad_alloc();
  const int first_ret = sam_read1(fp.get(), h.get(), first.get());
  const hts_idx_ptr idx(sam_index_load2(fp.get(), name.c_str(), idx_name.c_str()));
  if (!idx) throw_if_out_of_memory(errno);
  if (!idx) return false;
  // A CRAM index has no count of sequences of its own, and a CRAM record
  // may fail to decode for want of its reference: only a record of another
  // sequence tells there.
  const bool is_cram = hts_get_format(fp.get())->format == cram;
  if (!is_cram && hts_idx_nseq(idx.get()) > sam_hdr_nref(hdr)) return false;
  const int raw = is_cram ? -1 : open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct fd_closer {
    int fd;
    ~fd_closer() {
      if (fd >= 0) close(fd);
    }
  } raw_owner{raw};
  struct stat st;
  const uint64_t size = raw >= 0 && fstat(raw, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // Whether the record the index gives first on the first record's sequence
  // (ret as sam_itr_next returned it) is that record.
  const int first_tid = first_ret >= 0 ? first->core.tid : -1;
  const auto finds_first = [&](int ret) {
    return ret >= 0 && b->core.tid == first_tid && b->core.pos == first->core.pos &&
           std::strcmp(bam_get_qname(b.get()), bam_get_qname(first.get())) == 0;
  };
  constexpr size_t most_asked = 32;
  const size_t asked = std::min(tids.size(), most_asked);
  // A whole-sequence query costs the index a look at every bin: the first
  // record's sequence is asked once, in the loop when it is one of those.
  if (first_tid >= 0 && std::find(tids.begin(), tids.begin() + static_cast<std::ptrdiff_t>(asked), first_tid) ==
                            tids.begin() + static_cast<std::ptrdiff_t>(asked)) {
    const hts_itr_ptr itr(sam_itr_queryi(idx.get(), first_tid, 0, HTS_POS_MAX));
    if (!itr) throw_if_out_of_memory(errno);
    if (!itr || !finds_first(sam_itr_next(fp.get(), itr.get(), b.get()))) return false;
  }
  for (size_t k = 0; k < asked; ++k) {
    const int tid = tids[k];
    uint64_t mapped = 0, unmapped = 0;
    const bool counted = hts_idx_get_stat(idx.get(), tid, &mapped, &unmapped) == 0;
    const hts_itr_ptr itr(sam_itr_queryi(idx.get(), tid, 0, HTS_POS_MAX));
    if (!itr) throw_if_out_of_memory(errno);
    if (!itr) return false;
    if (raw >= 0 && !chunks_on_blocks(raw, size, itr.get())) return false;
    const int ret = sam_itr_next(fp.get(), itr.get(), b.get());
    if (tid == first_tid && !finds_first(ret)) return false;
    if (ret >= 0 && b->core.tid != tid) return false;
    if (!is_cram && (ret < -1 || (ret == -1 && counted && mapped > 0))) return false;
  }
  return true;
}

}  // namespace

std::string index_beside(const std::string& name, bool* stale) {
  *stale = false;
  struct stat data, idx;
  if (stat(name.c_str(), &data) != 0 || !S_ISREG(data.st_mode)) return {};
  for (const std::string& c : index_candidates(name))
    if (stat(c.c_str(), &idx) == 0 && S_ISREG(idx.st_mode)) {
      *stale = older(idx, data);
      return c;
    }
  return {};
}

std::string usable_index(const std::string& name, const sam_hdr_t* hdr, const std::vector<int>& tids,
                         const std::string* ref_path) {
  bool stale = false;
  std::string idx_name = index_beside(name, &stale);
  if (idx_name.empty()) return {};
  if (stale) {
    warn("[mpileup] the index %s is older than %s; the file is read without it\n", idx_name.c_str(), name.c_str());
    return {};
  }
  if (!index_describes(name, idx_name, hdr, tids, ref_path)) {
    warn("[mpileup] the index %s does not describe %s (it is another file's index); the file is read without it\n",
         idx_name.c_str(), name.c_str());
    return {};
  }
  return idx_name;
}

}  // namespace corvex
