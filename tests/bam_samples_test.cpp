// The read-group sample map: samples in order of first appearance, a file
// of one group mapped to it, a file without read groups its own sample.
#include "bam_samples.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvex {
namespace {

TEST(SampleMap, ReadGroupsMapToSamplesInOrderOfFirstAppearance) {
  sample_map_t m;
  // The first @RG lacks SM: it takes the SM that follows further on.
  bam_smpl_add(m, "a.bam", "@HD\tVN:1.6\n@RG\tID:1\tLB:x\n@RG\tID:2\tSM:s2\n@RG\tID:3\tSM:s3\tPL:il\n");
  EXPECT_EQ((std::vector<std::string>{"s2", "s3"}), m.names);
  EXPECT_EQ(0, m.group_samples.at("a.bam/1"));
  EXPECT_EQ(1, m.group_samples.at("a.bam/3"));
  bam_smpl_add(m, "b.bam", "@RG\tID:1\tSM:s3\n");  // one group: the file maps to it too
  EXPECT_EQ(1, m.group_samples.at("b.bam"));
  bam_smpl_add(m, "c.bam", nullptr);
  bam_smpl_add(m, "c.bam", "@RG\tID:1\tSM:other\n");  // the file name is already mapped
  EXPECT_EQ((std::vector<std::string>{"s2", "s3", "c.bam", "other"}), m.names);
  EXPECT_EQ(2, m.group_samples.at("c.bam"));
}

}  // namespace
}  // namespace corvex
