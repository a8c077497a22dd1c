// The source of the targets that compile the shared precompiled headers (QP_SHARED_PCH): a target needs
// one to build its header from.
