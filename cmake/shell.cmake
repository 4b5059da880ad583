# shell: filled in with the application shell
