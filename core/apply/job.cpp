#include "core/apply/job.hpp"

namespace pm::apply {

ApplyJobOutcome run_apply_job(const ApplyJobSetup& setup) {
  (void)setup;
  ApplyJobOutcome out;
  out.error = "the library build is not available yet";
  out.before_phases = true;
  return out;
}

std::uint64_t remove_side_scratch_files(const WritableRoots& data_roots, const std::filesystem::path& db_path,
                                        std::int64_t job_id, io::Sys& sys) {
  (void)data_roots, (void)db_path, (void)job_id, (void)sys;
  return 0;
}

}  // namespace pm::apply
