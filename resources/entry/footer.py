

if __name__ == "__main__":
    try:
        exit_status = main()
    except ContractFailure as failure:
        sys.stderr.write(str(failure) + "\n")
        sys.stderr.flush()
        exit_status = 1
    sys.exit(exit_status)
