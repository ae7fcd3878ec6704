// The single compilation of Asio for the whole program (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
