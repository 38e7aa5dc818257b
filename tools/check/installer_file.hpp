#pragma once
// What a downloaded installer file is, read from its bytes: whether Windows
// can start it as a program, for which processor, what elevation its
// application manifest asks for, and whether it carries an Authenticode
// signature.
