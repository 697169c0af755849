/*
 * Builds the run's state inside the callable given to run_program, whose result becomes the exit
 * status.
 */
#include "cli.hpp"
#include "program_entry.hpp"
#include "run_state.hpp"

int main(int argc, char** argv) {
  return corvex::run_program("corvex", corvex::fatal_text::visible, [&] {
    corvex::run_state rs;
    return corvex::run(argc, argv, rs);
  });
}
