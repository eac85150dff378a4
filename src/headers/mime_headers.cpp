// Placeholder bodies; replaced by the implementation.
#include "headers/mime_headers.h"

void MIMEH_init() {}
void MIMEH_set_debug(int /*level*/) {}
void MIMEH_set_verbosity(int /*level*/) {}
void MIMEH_set_verbosity_contenttype(int /*flag*/) {}
int MIMEH_get_verbosity_contenttype() { return 0; }
void MIMEH_set_mailbox(int /*flag*/) {}
int MIMEH_set_outputdir(const char* /*dir*/) { return 0; }
void MIMEH_set_doubleCR_save(int /*flag*/) {}
int MIMEH_get_doubleCR() { return 0; }
void MIMEH_set_doubleCR(int /*flag*/) {}
const char* MIMEH_get_doubleCR_name() { return nullptr; }
int MIMEH_set_headers_save(std::FILE* /*stream*/) { return 0; }
void MIMEH_set_headers_nosave() {}
int MIMEH_get_headers_save() { return 0; }
void MIMEH_set_rfc822_search(int /*flag*/) {}
int MIMEH_is_contenttype(int /*family*/, int /*code*/) { return 0; }
int MIMEH_parse_headers(FFGET_FILE* /*stream*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIMEH_collect_headers(MIMEH_hinfo* /*hinfo*/, FFGET_FILE* /*stream*/) { return 0; }
int MIMEH_read_headers(FFGET_FILE* /*stream*/) { return 0; }
int MIMEH_save_doubleCR(FFGET_FILE* /*stream*/) { return 0; }
int MIMEH_headers_cleanup() { return 0; }
int MIMEH_parse_header_block(MIMEH_hinfo* /*hinfo*/, char* /*block*/) { return 0; }
int MIMEH_parse_subject(char* /*name*/, char* /*value*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIMEH_parse_contenttype(char* /*name*/, char* /*value*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIMEH_parse_contenttransferencoding(char* /*name*/, char* /*value*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIMEH_parse_contentdisposition(char* /*name*/, char* /*value*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIME_parse_contentlocation(char* /*name*/, char* /*value*/, MIMEH_hinfo* /*hinfo*/) { return 0; }
int MIMEH_parse_header_parameter(char* /*token*/, const char* /*param*/, char* /*out*/, int /*out_size*/) { return 0; }
int MIMEH_append_parameter(MIMEH_hinfo* /*hinfo*/, const char* /*param*/, char* /*token*/, char* /*out*/, int /*out_size*/) { return 0; }
int MIMEH_are_headers_RFC822(const char* /*block*/) { return 0; }
