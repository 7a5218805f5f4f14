// Exception hierarchy of the runtime layer. Every exception the program raises
// derives from Exception and carries its text in Message.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
public:
  // Public and mutable, so a handler that catches by reference can extend the text before
  // rethrowing. what() points into it, so that pointer lasts until Message changes or the
  // exception is destroyed.
  std::string Message;
  explicit Exception(std::string msg) : Message(std::move(msg)) {}
  const char* what() const noexcept override { return Message.c_str(); }
};

// Inheriting the constructors gives the new class the one that takes its text. Base must already
// be declared, so the order of the lines below matters.
#define RTL_DECLARE_EXCEPTION(Name, Base)                       \
  class Name : public Base {                                    \
  public:                                                       \
    using Base::Base;                                           \
  };

// EReadError and EWriteError are not EFileStreamErrors: a handler for failed opens and creates
// does not see a failed write, while one for EStreamError sees both.
RTL_DECLARE_EXCEPTION(EStreamError, Exception)
RTL_DECLARE_EXCEPTION(EFileStreamError, EStreamError)
RTL_DECLARE_EXCEPTION(EFOpenError, EFileStreamError)
RTL_DECLARE_EXCEPTION(EFCreateError, EFileStreamError)
RTL_DECLARE_EXCEPTION(EReadError, EStreamError)
RTL_DECLARE_EXCEPTION(EWriteError, EStreamError)
RTL_DECLARE_EXCEPTION(EOutOfMemory, Exception)
RTL_DECLARE_EXCEPTION(EConvertError, Exception)
RTL_DECLARE_EXCEPTION(EListError, Exception)
RTL_DECLARE_EXCEPTION(EInvalidCast, Exception)
RTL_DECLARE_EXCEPTION(EInOutError, Exception)
RTL_DECLARE_EXCEPTION(EZDecompressionError, Exception)
RTL_DECLARE_EXCEPTION(EZCompressionError, Exception)

// Image library exceptions.
RTL_DECLARE_EXCEPTION(EIEException, Exception)
RTL_DECLARE_EXCEPTION(EIEJpegException, EIEException)
RTL_DECLARE_EXCEPTION(EIEPNGException, EIEException)
RTL_DECLARE_EXCEPTION(EIERAWException, EIEException)
RTL_DECLARE_EXCEPTION(EIEJPEG2000Exception, EIEException)
RTL_DECLARE_EXCEPTION(EInvalidGraphic, Exception)

// PDF engine exceptions.
RTL_DECLARE_EXCEPTION(EPdfException, Exception)
RTL_DECLARE_EXCEPTION(EPdfArgumentOutOfRange, EPdfException)
