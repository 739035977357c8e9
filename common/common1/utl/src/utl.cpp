// Core utility library; its headers live in include/utl/.
