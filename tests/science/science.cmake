# Science and data checks, run by ctest with the label "science" (the last
# one also "data": it needs hisat2). Include after the corvex target exists:
#   include(${PROJECT_SOURCE_DIR}/tests/science/science.cmake)
# They need /usr/bin/python3 with python3-numpy and python3-pysam, samtools,
# bcftools for corvex_science_candidate_list and corvex_science_long_reads,
# minimap2 for corvex_science_long_reads, and for corvex_demo_reproducible hisat2.
set(CORVEX_SCIENCE_DIR ${PROJECT_SOURCE_DIR}/tests/science)
set(CORVEX_DEMO_DIR ${PROJECT_SOURCE_DIR}/examples/demo)

# corvex on the demo BAM: editing sites must get lower mip than unknown SNPs
add_test(NAME corvex_science_editing_vs_snp
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/science_check.py $<TARGET_FILE:corvex> ${CORVEX_DEMO_DIR}
          --floor 0.85 --keep ${CMAKE_CURRENT_BINARY_DIR}/science)
# scoring only pairs whose sites vary lifts the AUC above the default's (0.898 on the demo; 0.954 measured)
add_test(NAME corvex_science_varying_partners
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/science_check.py $<TARGET_FILE:corvex> ${CORVEX_DEMO_DIR}
          --floor 0.92 --keep ${CMAKE_CURRENT_BINARY_DIR}/science_partners -- --min-partner-alt 2)
set_tests_properties(corvex_science_varying_partners PROPERTIES LABELS science TIMEOUT 300)
# from reads to a list: bcftools on the demo BAM, corvex-candidates, corvex -s 2
add_test(NAME corvex_science_candidate_list
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/candidate_list_check.py $<TARGET_FILE:corvex>
          $<TARGET_FILE:corvex-candidates> ${CORVEX_DEMO_DIR} --floor 0.85 --keep ${CMAKE_CURRENT_BINARY_DIR}/candidate_list)
# the same with --stranded, for this stranded library: sites outside genes on both strands get MI values
add_test(NAME corvex_science_candidate_list_stranded
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/candidate_list_check.py $<TARGET_FILE:corvex>
          $<TARGET_FILE:corvex-candidates> ${CORVEX_DEMO_DIR} --floor 0.85 --stranded
          --keep ${CMAKE_CURRENT_BINARY_DIR}/candidate_list_stranded)
# the check itself, against stand-ins of known quality
add_test(NAME corvex_science_check_selftest
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/test_science_check.py ${CORVEX_DEMO_DIR})
# the BAM to jsam converter, against hand-made alignments and samtools mpileup
add_test(NAME corvex_science_jsam_converter
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/test_jsam.py ${CORVEX_DEMO_DIR})
# the demo files are well formed and hold the cases the tool must handle
add_test(NAME corvex_science_demo_data
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/test_demo_data.py ${CORVEX_DEMO_DIR})
# the demo reads carry linked SNPs and independent editing
add_test(NAME corvex_science_demo_structure
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/sample_structure.py ${CORVEX_DEMO_DIR})
# differential editing: calibration, precision and recall on drawn counts, then
# the workflow on a simulated cohort of 3 vs 3 samples, and its SLURM dry run
# (needs hisat2, snakemake, multiqc)
add_test(NAME corvex_science_differential
  COMMAND /usr/bin/python3 ${CORVEX_SCIENCE_DIR}/differential_science.py $<TARGET_FILE:corvex>
          ${PROJECT_SOURCE_DIR}/workflow --keep ${CMAKE_CURRENT_BINARY_DIR}/differential)
# the bundled demo is what the simulator makes
add_test(NAME corvex_demo_reproducible COMMAND sh ${CORVEX_SCIENCE_DIR}/demo_reproducible.sh)

set_tests_properties(corvex_science_editing_vs_snp corvex_science_check_selftest PROPERTIES LABELS science TIMEOUT 300)
# these also run field tools (bcftools, pysam, samtools)
set_tests_properties(corvex_science_candidate_list corvex_science_candidate_list_stranded corvex_science_jsam_converter corvex_science_demo_data
  corvex_science_demo_structure PROPERTIES LABELS "science;oracle" TIMEOUT 300)
set_tests_properties(corvex_science_differential PROPERTIES LABELS "science;data;oracle" TIMEOUT 600)
set_tests_properties(corvex_demo_reproducible PROPERTIES LABELS "science;data;oracle" TIMEOUT 600)

# long reads: the simulator's ONT-like and HiFi-like reads through minimap2, corvex and the documented route
add_test(NAME corvex_science_long_reads
  COMMAND sh ${CORVEX_SCIENCE_DIR}/longread_check.sh $<TARGET_FILE:corvex> $<TARGET_FILE:corvex-candidates>
          ${CMAKE_CURRENT_BINARY_DIR}/long_reads)
set_tests_properties(corvex_science_long_reads PROPERTIES LABELS "science;oracle" TIMEOUT 300)
