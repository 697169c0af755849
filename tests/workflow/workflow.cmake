# Checks of the cohort workflow (workflow/), run by ctest with the label
# "workflow". Include after the corvex target exists:
#   include(${PROJECT_SOURCE_DIR}/tests/workflow/workflow.cmake)
# They need /usr/bin/python3, snakemake, samtools, bcftools, multiqc, chromium
# and python3-matplotlib (scripts/setup.sh installs them).
set(CORVEX_WORKFLOW_TESTS ${PROJECT_SOURCE_DIR}/tests/workflow)
set(CORVEX_WORKFLOW_DIR ${PROJECT_SOURCE_DIR}/workflow)

# the merge, on hand-made tables with hand-worked cohort rows
add_test(NAME corvex_workflow_merge
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_cohort_merge.py ${CORVEX_WORKFLOW_DIR})
# the sample sheet reader
add_test(NAME corvex_workflow_sample_sheet
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_sample_sheet.py ${CORVEX_WORKFLOW_DIR})
# differential editing: the model against scipy and the G-test, BH by hand,
# the program's outputs and its refusals
add_test(NAME corvex_workflow_differential
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_differential.py ${CORVEX_WORKFLOW_DIR})
# the per-sample checks: hints from the facts or the log, verdicts, the table
add_test(NAME corvex_workflow_sample_checks
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_sample_checks.py ${CORVEX_WORKFLOW_DIR})
# snakemake -c 2 on two samples of the demo against separate corvex runs; the
# rerun; the SLURM profile (dry run)
add_test(NAME corvex_workflow_run
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_workflow.py ${CORVEX_WORKFLOW_DIR}
          $<TARGET_FILE:corvex> ${PROJECT_SOURCE_DIR}/examples/demo)

# the whole route: calls, candidate list, corvex, checks, reports, cohort,
# MultiQC (drawn by headless chromium); the rerun; the SLURM dry run
add_test(NAME corvex_workflow_route
  COMMAND /usr/bin/python3 ${CORVEX_WORKFLOW_TESTS}/test_route.py ${CORVEX_WORKFLOW_DIR}
          $<TARGET_FILE:corvex> $<TARGET_FILE:corvex-candidates> ${PROJECT_SOURCE_DIR}/examples/demo)

set_tests_properties(corvex_workflow_merge corvex_workflow_sample_sheet corvex_workflow_sample_checks
  corvex_workflow_differential PROPERTIES LABELS workflow TIMEOUT 600)
set_tests_properties(corvex_workflow_run corvex_workflow_route PROPERTIES LABELS "workflow;oracle" TIMEOUT 600)
