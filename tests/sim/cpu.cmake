# tests of this area: tavro_test(name sources...)
