// Keeps the transport object library non-empty while its files arrive one by one.
