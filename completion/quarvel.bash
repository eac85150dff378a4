# bash completion for quarvel                               -*- shell-script -*-
#
# Installed as share/bash-completion/completions/quarvel, where bash-completion
# loads it the first time quarvel is completed; `source` it to use it without.
#
# The option lists below must name every option the program accepts: the test
# completion_options checks them against the front end's option table, so an
# option added there without a completion here fails the build's tests.

_quarvel() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}

    # Options whose value is a file, a directory, or a text (not completed).
    local file_options='-i -e --json'
    local dir_options='-d'
    local text_options='-p --recursion-max'

    local short_options='-i -d -p -e -v -q -V -h'
    local long_options='--verbose-contenttype --verbose-oldstyle --paranoid --raw-names
        --no_paranoid --no-paranoid --prefix --postfix --infix --overwrite
        --unique_names --unique-names --name-by-type --syslog --stderr --stdout
        --no_nameless --no-nameless --debug --mailbox --no_uudecode --no-uudecode
        --no-tnef --no-ole --no-base64 --no-quotedprintable --no-doublecr --no-mht
        --qmail-bounce --disable-qmail-bounce --recursion-max --buildcodes
        --progress --no-progress --json --tree --version --help --message-dirs --mboxrd'

    local option
    for option in $file_options; do
        if [[ $prev == "$option" ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return 0
        fi
    done
    for option in $dir_options; do
        if [[ $prev == "$option" ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return 0
        fi
    done
    for option in $text_options; do
        if [[ $prev == "$option" ]]; then
            COMPREPLY=()
            return 0
        fi
    done

    case $cur in
    --*)
        COMPREPLY=($(compgen -W "$long_options" -- "$cur"))
        ;;
    -*)
        COMPREPLY=($(compgen -W "$short_options $long_options" -- "$cur"))
        ;;
    *)
        # A word that is no option's value is ignored by quarvel; files are
        # the likeliest thing meant.
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    esac
    return 0
}
complete -F _quarvel quarvel
