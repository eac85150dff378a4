// Encoded words (RFC 2047) and quoted-printable.
#pragma once

int MDECODE_init();
void MDECODE_set_debug(int level);
void MDECODE_set_verbose(int level);
void MDECODE_set_decode_qp(int flag);
// mode 0: body text; mode 1: the text of an encoded word.
int MDECODE_decode_quoted_printable(char* text, int mode);
// One body line, decoded in place; returns the number of bytes to write.
int MDECODE_decode_qp_normal(char* line);
int MDECODE_decode_qp_ISO(char* text);
int MDECODE_decode_short64(char* text);
// Replaces every encoded word of text in place; size bounds the result.
int MDECODE_decode_ISO(char* text, int size);
