// Network transport and engine messages; headers live in include/transport/.
