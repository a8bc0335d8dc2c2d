#pragma once
// What a command made of its standard output, for the program's last check
// of it (the end of `vxdiag`, the end of the `zorvane` entry): a loss the
// command has already told the user about is not told a second time, and a
// closed pipe after the command's answer got out whole is a reader that left
// once it had what it wanted, not a failure.
//
//   note_stdout_answer_whole();      // the last byte of the answer is out
//   ...                              // a write after it meets EPIPE
//   if (stdout_answer_whole() && stdout_reader_gone()) { /* no failure */ }
namespace vxdiag {

// The command said itself what of its standard output was lost.
void note_stdout_loss_told();
bool stdout_loss_told();

// The command's answer reached standard output whole.
void note_stdout_answer_whole();
bool stdout_answer_whole();

// Standard output is a pipe or socket whose reader has gone away.
bool stdout_reader_gone();

}  // namespace vxdiag
